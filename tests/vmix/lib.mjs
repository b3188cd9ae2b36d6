// Shared fixtures of the tests against node-vmix and vmix-js-utils, the vMix
// client libraries that tally tools use: the real lumivex-vmix-sim and
// Lumivex binaries, node-vmix's TCP connection, and a Hollyland unit that
// reads Lumivex's Videohub dumps. Everything on 127.0.0.1.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ConnectionTCP } from 'node-vmix';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const buildDir = process.env.LUMIVEX_BUILD_DIR || path.join(repoRoot, 'build');
const SIM = path.join(buildDir, 'lumivex-vmix-sim');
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
        if (Date.now() > end)
            throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
        await sleep(20);
    }
}

export async function freeTcpPort() {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}

// A child process whose output is kept.
function watched(file, args, env) {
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

async function end(proc) {
    if (proc.ended) return;
    proc.child.kill('SIGTERM');
    await Promise.race([proc.exited, sleep(3000)]);
    if (!proc.ended) proc.child.kill('SIGKILL');
    await proc.exited;
}

// lumivex-vmix-sim on a free port.
export async function startSim(args = []) {
    const port = await freeTcpPort();
    const proc = watched(SIM, ['--port', String(port), ...args], process.env);
    const sim = {
        port,
        output: () => proc.text,
        type(line) {
            proc.child.stdin.write(line + '\n');
        },
        async waitFor(text, timeoutMs = 8000) {
            await until(
                () => {
                    if (proc.ended && !proc.text.includes(text))
                        throw new Error(`the simulator ended:\n${proc.text}`);
                    return proc.text.includes(text);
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

// node-vmix's TCP connection, connected, with every tally string, XML
// document and other message it hands out kept in order.
export async function connectVmix(port) {
    const connection = new ConnectionTCP('127.0.0.1', { port, autoReconnect: false });
    const seen = { tally: [], xml: [], version: [], data: [] };
    connection.on('tally', (t) => seen.tally.push(t));
    connection.on('xml', (x) => seen.xml.push(x));
    connection.on('version', (v) => seen.version.push(v));
    connection.on('data', (d) => seen.data.push(d));
    await until(() => connection.connected(), 'node-vmix to connect');
    connection.seen = seen;
    return connection;
}

// The real Lumivex with a fresh HOME and a fake xdg-open that records the URL
// it opens: that is how the test learns the port.
export async function startProgram() {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-vmix-'));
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

// Starts the bridge with vMix on `vmixPort` as its source and every address
// on 127.0.0.1, serving units on `hubPort`.
export async function startBridge(program, vmixPort, hubPort, more = {}) {
    const config = (await program.get('/api/config')).config;
    Object.assign(config, {
        tally_source: 'vmix',
        vmix_ip: '127.0.0.1',
        vmix_port: vmixPort,
        atem_ip: '127.0.0.1',
        atem_local_ip: '127.0.0.1',
        hollyland_bind_ip: '127.0.0.1',
        videohub_port: hubPort,
        udp_control_bind_ip: '127.0.0.1',
        ...more,
    });
    const answer = await program.post('/api/start', config);
    if (!answer.ok) throw new Error(`start answered ${JSON.stringify(answer)}`);
}

// A Hollyland unit: keeps the routing of every Videohub dump it is sent.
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
            this.buffer += text;
            let endAt;
            while ((endAt = this.buffer.indexOf('END PRELUDE:\n')) >= 0) {
                const dump = this.buffer.slice(0, endAt);
                this.buffer = this.buffer.slice(endAt + 'END PRELUDE:\n'.length);
                const m = /VIDEO OUTPUT ROUTING:\n0 (\d+)\n1 (\d+)\n/.exec(dump);
                if (m) this.routings.push({ program: Number(m[1]), preview: Number(m[2]) });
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
