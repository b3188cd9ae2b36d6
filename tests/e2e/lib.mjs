// Shared fixtures of the browser tests: the real program in a throw-away home,
// a simulated switcher and simulated Hollyland units on 127.0.0.1, and the
// system Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const screenshotDir = path.join(repoRoot, 'build', 'screenshots');

const BINARY = process.env.LUMIVEX_BINARY || path.join(repoRoot, 'build', 'lumivex');

export function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls a condition until it holds; fails with the message after the limit.
export async function until(check, what, timeoutMs = 8000) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
        last = await check();
        if (last) return last;
        if (Date.now() > end) {
            throw new Error(`timed out waiting for ${typeof what === 'function' ? await what() : what}`);
        }
        await sleep(50);
    }
}

export async function freeTcpPort() {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}

export async function freeUdpPort() {
    const socket = dgram.createSocket('udp4');
    await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
    const { port } = socket.address();
    await new Promise((resolve) => socket.close(resolve));
    return port;
}

// ------------------------------------------------------------- the program

// Starts the real binary with a fresh HOME and a fake xdg-open that records
// the URL the program wants to open: that is how the test learns the port.
export async function startProgram() {
    if (!fs.existsSync(BINARY)) throw new Error(`program not built: ${BINARY}`);
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-e2e-'));
    const bin = path.join(home, 'bin');
    fs.mkdirSync(bin);
    const urlFile = path.join(home, 'opened-url');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${urlFile}'\n`, {
        mode: 0o755,
    });
    const env = { ...process.env, HOME: home, PATH: `${bin}:${process.env.PATH}` };
    delete env.APPDATA;
    const child = spawn(BINARY, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    let done = false;
    exited.then(() => (done = true));
    const url = await until(
        () => {
            if (done) throw new Error(`program ended at start-up:\n${output}`);
            return fs.existsSync(urlFile) && fs.readFileSync(urlFile, 'utf8').trim();
        },
        'the program to open its page',
        15000
    );
    return {
        url,
        home,
        child,
        exited,
        output: () => output,
        get running() {
            return !done;
        },
        // Ends the program the hard way, as a crash or a kill would.
        async kill() {
            if (!done) child.kill('SIGKILL');
            await exited;
        },
        async stop() {
            if (!done) {
                child.kill('SIGTERM');
                await Promise.race([exited, sleep(3000)]);
                if (!done) child.kill('SIGKILL');
            }
            fs.rmSync(home, { recursive: true, force: true });
        },
        async get(route) {
            const res = await fetch(url + route);
            return res.json();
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

// ------------------------------------------------------------- the switcher

const HANDSHAKE = Buffer.from([0x10, 0x14, 0x53, 0xab]);

// Answers the bridge's handshake and sends program/preview changes as
// data packets of session 0x8001. Like a real switcher it sends a packet
// every 500 ms while nothing changes, so the link never times out; silence()
// makes it fall quiet as a switcher that was unplugged, resume() brings it back. Inputs given names
// with name() are named in every session's state dump, as a switcher does.
export class Switcher {
    constructor() {
        this.socket = dgram.createSocket('udp4');
        this.peer = null;
        this.names = new Map(); // input -> [long, short]
        this.packetId = 0;
        this.handshakes = 0;
        this.quiet = false;
        this.heartbeat = setInterval(() => {
            if (this.peer && !this.quiet) this.send(Buffer.alloc(0));
        }, 500);
        this.socket.on('message', (msg, rinfo) => {
            if (this.quiet) return;
            if (msg.length >= 4 && msg.subarray(0, 4).equals(HANDSHAKE)) {
                this.peer = { address: rinfo.address, port: rinfo.port };
                this.handshakes++;
                this.packetId = 0; // a new session numbers its packets from 1 again
                const answer = Buffer.alloc(20);
                HANDSHAKE.copy(answer);
                answer[12] = 0x02;
                this.socket.send(answer, rinfo.port, rinfo.address);
                // A new session: packets count from 1, and the state dump (the
                // inputs' names here) ends with "initialisation complete".
                this.send(Buffer.concat([...this.nameBlocks(this.names), Switcher.block('InCm', 0, 0)]));
            }
        });
    }

    async listen() {
        await new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
        this.port = this.socket.address().port;
        return this;
    }

    async connected() {
        await until(() => this.peer, 'the bridge to greet the switcher');
    }

    static block(name, me, source) {
        const b = Buffer.alloc(12);
        b.writeUInt16BE(12, 0);
        b.write(name, 4, 'ascii');
        b[8] = me;
        b.writeUInt16BE(source, 10);
        return b;
    }

    // An InPr block: the input number, its long name in 20 bytes and its
    // short name in 4, then the port fields a switcher sends with them.
    static inputProperties(input, longName, shortName) {
        const b = Buffer.alloc(8 + 36);
        b.writeUInt16BE(b.length, 0);
        b.write('InPr', 4, 'ascii');
        b.writeUInt16BE(input, 8);
        b.write(longName, 10, 20, 'utf8');
        b.write(shortName, 30, 4, 'utf8');
        b[37] = 1; // external ports: SDI
        b[39] = 1; // the one in use: SDI
        b[42] = 0x1f; // usable everywhere
        b[43] = 0x01; // on M/E 1
        return b;
    }

    nameBlocks(names) {
        return Array.from(names, ([input, [longName, shortName]]) =>
            Switcher.inputProperties(input, longName, shortName)
        );
    }

    // Names inputs ({3: ['Wide', 'WIDE']}); a session in progress hears of it
    // at once, as from a switcher whose operator renamed an input.
    name(names) {
        const changed = new Map(Object.entries(names).map(([input, pair]) => [Number(input), pair]));
        for (const [input, pair] of changed) this.names.set(input, pair);
        if (this.peer && !this.quiet) this.send(Buffer.concat(this.nameBlocks(changed)));
    }

    // One data packet carrying the program and preview of one M/E.
    cut(me, program, preview) {
        const blocks = [Switcher.block('PrgI', me, program)];
        if (preview !== undefined) blocks.push(Switcher.block('PrvI', me, preview));
        this.send(Buffer.concat(blocks));
    }

    send(body) {
        const header = Buffer.alloc(12);
        const len = 12 + body.length;
        header[0] = 0x08 | (len >> 8);
        header[1] = len & 0xff;
        header.writeUInt16BE(0x8001, 2);
        header.writeUInt16BE(++this.packetId & 0x7fff, 10);
        this.socket.send(Buffer.concat([header, body]), this.peer.port, this.peer.address);
    }

    silence() {
        this.quiet = true;
    }

    // Back as a switcher that was plugged in again: it knows no session and
    // waits for the bridge's handshake, which gets it a fresh state dump.
    resume() {
        this.peer = null;
        this.quiet = false;
    }

    close() {
        clearInterval(this.heartbeat);
        this.socket.close();
    }
}

// ------------------------------------------------------------------ units

// A Hollyland unit: reads the router's dumps and keeps the routing of each.
export class Unit {
    constructor(port) {
        this.port = port;
        this.routings = [];
        this.buffer = '';
        this.closed = false;
    }

    async connect() {
        this.socket = net.connect(this.port, '127.0.0.1');
        this.socket.setEncoding('utf8');
        this.socket.on('data', (text) => {
            this.buffer += text;
            let end;
            while ((end = this.buffer.indexOf('END PRELUDE:\n')) >= 0) {
                const dump = this.buffer.slice(0, end);
                this.buffer = this.buffer.slice(end + 'END PRELUDE:\n'.length);
                const m = /VIDEO OUTPUT ROUTING:\n0 (\d+)\n1 (\d+)\n/.exec(dump);
                if (m) this.routings.push({ pgm: Number(m[1]), pvw: Number(m[2]) });
            }
        });
        this.socket.on('close', () => (this.closed = true));
        this.socket.on('error', () => (this.closed = true));
        await new Promise((resolve, reject) => {
            this.socket.once('connect', resolve);
            this.socket.once('error', reject);
        });
        await until(() => this.routings.length > 0, 'the first dump');
        return this;
    }

    get last() {
        return this.routings[this.routings.length - 1];
    }

    // A unit's keep-alive; the router answers ACK and logs the ping.
    ping() {
        this.socket.write('PING:\n\n');
    }

    async sees(pgm, pvw, timeoutMs = 5000) {
        await until(
            () => this.last && this.last.pgm === pgm && (pvw === undefined || this.last.pvw === pvw),
            `a unit to see red ${pgm}${pvw === undefined ? '' : ` and green ${pvw}`} (last: ${JSON.stringify(this.last)})`,
            timeoutMs
        );
    }

    close() {
        if (this.socket) this.socket.destroy();
    }
}

// A configuration in which every address is loopback and every port free.
export async function loopbackConfig(switcher, extra = {}) {
    return {
        atem_enabled: true,
        atem_ip: '127.0.0.1',
        atem_port: switcher ? switcher.port : await freeUdpPort(),
        atem_local_ip: '127.0.0.1',
        hollyland_bind_ip: '127.0.0.1',
        videohub_port: await freeTcpPort(),
        udp_control_enabled: false,
        udp_control_bind_ip: '127.0.0.1',
        udp_control_port: await freeUdpPort(),
        ...extra,
    };
}

// ---------------------------------------------------------------- browser

export async function launchBrowser() {
    return chromium.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        args: [
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
}

// Opens a page and records everything that would show as a console error.
export async function openPage(browser, url, viewport = { width: 1280, height: 720 }) {
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    page.errors = [];
    page.on('console', (m) => {
        if (m.type() === 'error') page.errors.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => page.errors.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => {
        // A page that closes or reloads aborts its own event stream: not a fault.
        const reason = r.failure()?.errorText || '';
        if (!reason.includes('ERR_ABORTED')) page.errors.push(`request failed: ${r.url()} ${reason}`);
    });
    // Confirmations (quit, reset) are accepted as the operator would.
    page.on('dialog', (d) => d.accept());
    await page.goto(url);
    return page;
}

// The sizes operators use: phone, tablet, desk.
export const VIEWPORTS = [
    { width: 390, height: 844 },
    { width: 820, height: 1180 },
    { width: 1920, height: 1080 },
];

export const sizeName = (viewport) => `${viewport.width}x${viewport.height}`;

// What an operator would see go wrong in a layout: the page scrolls sideways,
// something sticks out past the window's edge, or a status pill wraps.
export async function layoutFaults(page) {
    return page.evaluate(() => {
        const faults = [];
        const width = window.innerWidth;
        const scroll = Math.max(document.documentElement.scrollWidth, document.body.scrollWidth);
        if (scroll > width) faults.push(`page is ${scroll - width}px wider than the window`);
        const clipped = (el) => {
            for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
                if (getComputedStyle(a).overflowX !== 'visible') return true;
            }
            return false;
        };
        for (const el of document.body.querySelectorAll('*')) {
            const r = el.getBoundingClientRect();
            if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden' || clipped(el)) continue;
            if (r.right > width + 1 || r.left < -1) {
                faults.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} reaches ${Math.round(r.left)}..${Math.round(r.right)}`);
            }
        }
        for (const p of document.querySelectorAll('.pill')) {
            if (!p.offsetParent) continue;
            const range = document.createRange();
            range.selectNodeContents(p);
            const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
            if (lines > 1) faults.push(`pill "${p.textContent}" wraps over ${lines} lines`);
        }
        return faults;
    });
}

// axe-core's serious and critical findings on the page as it is now.
export async function accessibilityFaults(page) {
    await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
    const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ['violations'] });
        return result.violations.map((v) => ({
            id: v.id,
            impact: v.impact,
            help: v.help,
            nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')),
        }));
    });
    return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

export async function screenshot(page, name) {
    fs.mkdirSync(screenshotDir, { recursive: true });
    const file = path.join(screenshotDir, `${name}.png`);
    await page.screenshot({ path: file });
    return file;
}

export async function text(page, selector) {
    return (await page.textContent(selector)) || '';
}

export async function waitText(page, selector, expected, timeoutMs = 6000) {
    await until(
        async () => {
            const t = await text(page, selector);
            return expected instanceof RegExp ? expected.test(t) : t.includes(expected);
        },
        async () => `${selector} to show ${expected} (shows: "${await text(page, selector).catch(() => '?')}")`,
        timeoutMs
    );
}
