// Shared fixtures of the tests against atem-connection, the ATEM client
// library that Companion, TallyArbiter and Sofie use with real switchers: the
// real lumivex-atem-sim and Lumivex binaries, atem-connection's Atem client,
// and Hollyland units that read Lumivex's Videohub dumps. Everything on
// 127.0.0.1.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Atem } from 'atem-connection';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const fixturesDir = path.join(repoRoot, 'fixtures', 'atem');
const buildDir = process.env.LUMIVEX_BUILD_DIR || path.join(repoRoot, 'build');
const SIM = path.join(buildDir, 'lumivex-atem-sim');
const PROGRAM = process.env.LUMIVEX_BINARY || path.join(buildDir, 'lumivex');

export function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls a condition until it holds; fails with the message after the limit.
export async function until(check, what, timeoutMs = 8000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) {
            throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
        }
        await sleep(20);
    }
}

async function freePort(kind) {
    if (kind === 'udp') {
        const socket = dgram.createSocket('udp4');
        await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
        const { port } = socket.address();
        await new Promise((resolve) => socket.close(resolve));
        return port;
    }
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}
export const freeUdpPort = () => freePort('udp');
export const freeTcpPort = () => freePort('tcp');

// A child process whose output lines are kept, with a way to wait for one.
export function watched(file, args, env) {
    if (!fs.existsSync(file)) throw new Error(`not built: ${file}`);
    const child = spawn(file, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    const proc = { child, text: '', ended: false };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => (proc.text += d));
    child.stderr.on('data', (d) => (proc.text += d));
    proc.exited = new Promise((resolve) =>
        child.on('exit', (code, signal) => {
            proc.ended = true;
            resolve({ code, signal });
        })
    );
    return proc;
}

export async function end(proc) {
    if (proc.ended) return;
    proc.child.kill('SIGTERM');
    await Promise.race([proc.exited, sleep(3000)]);
    if (!proc.ended) proc.child.kill('SIGKILL');
    await proc.exited;
}

// ------------------------------------------------------------- the switcher

// lumivex-atem-sim on a free port (or the given one), with more options.
export async function startSim(args = [], port) {
    port = port || (await freeUdpPort());
    const proc = watched(SIM, ['--port', String(port), ...args], process.env);
    const sim = {
        port,
        output: () => proc.text,
        // Output lines that hold a text or match a pattern.
        lines: (text) =>
            proc.text.split('\n').filter((l) => (text instanceof RegExp ? text.test(l) : l.includes(text))),
        type(line) {
            proc.child.stdin.write(line + '\n');
        },
        async waitFor(text, timeoutMs = 8000, count = 1) {
            await until(
                () => {
                    if (proc.ended && sim.lines(text).length < count)
                        throw new Error(`the simulator ended:\n${proc.text}`);
                    return sim.lines(text).length >= count;
                },
                () => `"${text}" from the simulator; it printed:\n${proc.text.slice(-3000)}`,
                timeoutMs
            );
        },
        stop: () => end(proc),
    };
    await sim.waitFor(`listening on 127.0.0.1:${port}`);
    return sim;
}

// ------------------------------------------------------- atem-connection

// atem-connection's client, connected and through the switcher's initial
// state. Single-threaded: the same code path, without a worker in between.
// `options` go to the client, but for onInfo, which receives its info lines
// from the start (with debugBuffers, every datagram it receives and sends).
export async function connectAtem(port, timeoutMs = 8000, options = {}) {
    const { onInfo, ...atemOptions } = options;
    const atem = new Atem({ disableMultithreaded: true, ...atemOptions });
    if (onInfo) atem.on('info', onInfo);
    const seen = { connected: 0, disconnected: 0, errors: [] };
    atem.on('connected', () => seen.connected++);
    atem.on('disconnected', () => seen.disconnected++);
    atem.on('error', (e) => seen.errors.push(String(e)));
    atem.seen = seen;
    atem.bus = (me = 0) => {
        const m = atem.state?.video?.mixEffects?.[me];
        return m ? { program: m.programInput, preview: m.previewInput } : undefined;
    };
    await atem.connect('127.0.0.1', port);
    await until(() => seen.connected > 0 && atem.status === 2, 'atem-connection to connect', timeoutMs);
    return atem;
}

// ------------------------------------------------------------- the program

// The real Lumivex with a fresh HOME and a fake xdg-open that records the URL
// it opens: that is how the test learns the port.
export async function startProgram() {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-atem-'));
    const bin = path.join(home, 'bin');
    fs.mkdirSync(bin);
    const urlFile = path.join(home, 'opened-url');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${urlFile}'\n`, {
        mode: 0o755,
    });
    const env = { ...process.env, HOME: home, PATH: `${bin}:${process.env.PATH}` };
    delete env.APPDATA;
    const proc = watched(PROGRAM, [], env);
    const url = await until(
        () => {
            if (proc.ended) throw new Error(`Lumivex ended at start-up:\n${proc.text}`);
            return fs.existsSync(urlFile) && fs.readFileSync(urlFile, 'utf8').trim();
        },
        'Lumivex to open its page',
        15000
    );
    return {
        url,
        output: () => proc.text,
        async stop() {
            await end(proc);
            fs.rmSync(home, { recursive: true, force: true });
        },
        async get(route) {
            return (await fetch(url + route)).json();
        },
        async post(route, body) {
            const res = await fetch(url + route, {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify(body || {}),
            });
            return res.json();
        },
    };
}

// Starts the bridge with every address on 127.0.0.1, following the given
// switcher port and serving units on the given Videohub port.
export async function startBridge(program, switcherPort, hubPort, more = {}) {
    const config = (await program.get('/api/config')).config;
    Object.assign(config, {
        atem_ip: '127.0.0.1',
        atem_local_ip: '127.0.0.1',
        atem_port: switcherPort,
        hollyland_bind_ip: '127.0.0.1',
        videohub_port: hubPort,
        udp_control_bind_ip: '127.0.0.1',
        ...more,
    });
    const answer = await program.post('/api/start', config);
    if (!answer.ok) throw new Error(`start answered ${JSON.stringify(answer)}`);
}

// ------------------------------------------------------------------ units

// A Hollyland unit: keeps the routing of every Videohub dump it is sent,
// with the time it arrived.
export class Unit {
    constructor(port) {
        this.port = port;
        this.routings = [];
        this.buffer = '';
    }

    async connect() {
        await until(
            () =>
                new Promise((resolve) => {
                    const socket = net.connect(this.port, '127.0.0.1');
                    socket.once('connect', () => {
                        this.socket = socket;
                        resolve(true);
                    });
                    socket.once('error', () => resolve(false));
                }),
            `the Videohub port ${this.port}`
        );
        this.socket.setEncoding('utf8');
        this.socket.on('data', (text) => {
            const at = process.hrtime.bigint();
            this.buffer += text;
            let endAt;
            while ((endAt = this.buffer.indexOf('END PRELUDE:\n')) >= 0) {
                const dump = this.buffer.slice(0, endAt);
                this.buffer = this.buffer.slice(endAt + 'END PRELUDE:\n'.length);
                const m = /VIDEO OUTPUT ROUTING:\n0 (\d+)\n1 (\d+)\n/.exec(dump);
                if (m) this.routings.push({ program: Number(m[1]), preview: Number(m[2]), at });
            }
        });
        await until(() => this.routings.length > 0, 'the first dump');
        return this;
    }

    get last() {
        return this.routings[this.routings.length - 1];
    }

    close() {
        this.socket?.destroy();
    }
}
