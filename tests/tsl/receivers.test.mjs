// Lumivex's TSL UMD output as receivers read it: tsl-umd (3.1) and
// tsl-umd-v5 (5.0), the libraries that tally tools use, each over UDP and TCP
// from the real binary while the simulated switcher cuts. Everything on
// 127.0.0.1.
//
// Where a library only listens on one transport, or cannot be closed, its own
// decoder is fed from a socket of the test's: tsl-umd parses each 18-byte
// message as one datagram, and tsl-umd-v5 parses one frame per call (its TCP
// listener takes every chunk the stream delivers as one frame, and its UDP
// listener keeps the test process alive). The frames are split as the
// protocol says, at DLE/STX that is not a doubled DLE.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import net from 'node:net';
import TslUmd from 'tsl-umd';
import Tsl5 from 'tsl-umd-v5';
import {
    freeTcpPort,
    freeUdpPort,
    startBridge,
    startProgram,
    startSim,
    until,
} from '../atem/lib.mjs';

const CAMERAS = 8;

// What a receiver shows: the newest message of each address.
class Receiver {
    constructor(name) {
        this.name = name;
        this.displays = new Map();
        this.count = 0;
        this.closers = [];
    }
    take(address, display) {
        this.displays.set(address, display);
        this.count++;
    }
    async close() {
        for (const close of this.closers) await close();
    }
}

// ------------------------------------------------------------- TSL 3.1

function v31Display(m) {
    return { program: !!m.tally1, preview: !!m.tally2, text: m.label, brightness: m.brightness };
}

async function v31Udp() {
    const rx = new Receiver('3.1 UDP');
    rx.port = await freeUdpPort();
    const umd = new TslUmd(rx.port);
    umd.on('message', (m) => rx.take(m.address, v31Display(m)));
    await new Promise((resolve) => umd.server.once('listening', resolve));
    rx.closers.push(() => new Promise((resolve) => umd.server.close(resolve)));
    return rx;
}

async function v31Tcp() {
    const rx = new Receiver('3.1 TCP');
    // tsl-umd listens on UDP only: its parser gets each 18-byte message of the stream.
    const umd = new TslUmd(await freeUdpPort());
    umd.on('message', (m) => rx.take(m.address, v31Display(m)));
    await new Promise((resolve) => umd.server.once('listening', resolve));
    rx.closers.push(() => new Promise((resolve) => umd.server.close(resolve)));
    await tcpServer(rx, (buffer) => {
        let used = 0;
        for (; buffer.length - used >= 18; used += 18)
            umd.server.emit('message', buffer.subarray(used, used + 18), { address: '127.0.0.1' });
        return used;
    });
    return rx;
}

// ------------------------------------------------------------- TSL 5.0

const DLE = 0xfe;
const STX = 0x02;

function v50Receiver(name) {
    const rx = new Receiver(name);
    const tsl = new Tsl5();
    tsl.on('message', (m) =>
        rx.take(m.index, {
            lh: m.display.lh_tally,
            text_tally: m.display.text_tally,
            rh: m.display.rh_tally,
            text: m.display.text,
            screen: m.screen,
            brightness: m.display.brightness,
        })
    );
    return { rx, tsl };
}

async function v50Udp() {
    const { rx, tsl } = v50Receiver('5.0 UDP');
    const socket = dgram.createSocket('udp4');
    socket.on('message', (msg, rinfo) => tsl.processTally(msg, rinfo.address));
    await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
    rx.port = socket.address().port;
    rx.closers.push(() => new Promise((resolve) => socket.close(resolve)));
    return rx;
}

// The length of the first whole frame in `buffer` (which starts with
// DLE/STX), or 0 while it is not complete: it ends where the next begins.
function frameLength(buffer) {
    for (let i = 2; i + 1 < buffer.length; i++) {
        if (buffer[i] !== DLE) continue;
        if (buffer[i + 1] === DLE) i++;
        else if (buffer[i + 1] === STX) return i;
    }
    return 0;
}

async function v50Tcp() {
    const { rx, tsl } = v50Receiver('5.0 TCP');
    rx.frames = [];
    await tcpServer(rx, (buffer) => {
        let used = 0;
        for (;;) {
            const rest = buffer.subarray(used);
            if (rest.length < 2) break;
            assert.deepEqual([rest[0], rest[1]], [DLE, STX], 'every frame begins with DLE/STX');
            // The last frame is whole once its byte count is there (no DLE in
            // these counts: fewer than 254 bytes).
            let length = frameLength(rest);
            if (!length && rest.length >= 4 && rest.length >= 2 + 2 + rest.readUInt16LE(2))
                length = 2 + 2 + rest.readUInt16LE(2);
            if (!length) break;
            rx.frames.push(Buffer.from(rest.subarray(0, length)));
            tsl.processTally(rest.subarray(0, length), '127.0.0.1');
            used += length;
        }
        return used;
    });
    return rx;
}

// A TCP server on a free port that hands the bytes of its connections to
// `consume`, which returns how many it used.
async function tcpServer(rx, consume) {
    rx.connections = 0;
    const sockets = new Set();
    const server = net.createServer((socket) => {
        rx.connections++;
        sockets.add(socket);
        let pending = Buffer.alloc(0);
        socket.on('data', (data) => {
            pending = Buffer.concat([pending, data]);
            pending = pending.subarray(consume(pending));
        });
        socket.on('error', () => {});
        socket.on('close', () => sockets.delete(socket));
    });
    rx.port = await freeTcpPort();
    await new Promise((resolve) => server.listen(rx.port, '127.0.0.1', resolve));
    rx.closers.push(async () => {
        for (const s of sockets) s.destroy();
        await new Promise((resolve) => server.close(resolve));
    });
}

// ------------------------------------------------------------- the tests

// Camera N's expected display, as each library reports it.
function expectV31(cam, program, preview) {
    return { program, preview, text: `Camera ${cam}`.padEnd(16), brightness: 3 };
}
function expectV50(cam, program, preview, screen) {
    const colour = (program ? 1 : 0) | (preview ? 2 : 0);
    return { lh: colour, text_tally: colour, rh: colour, text: `Camera ${cam}`, screen, brightness: 3 };
}

describe('TSL UMD receivers read what Lumivex sends', () => {
    let sim;
    let program;
    let receivers;
    // Camera 1 is shown on address 0; the others on their own numbers.
    const address = (cam) => (cam === 1 ? 0 : cam);

    before(async () => {
        receivers = {
            v31Udp: await v31Udp(),
            v31Tcp: await v31Tcp(),
            v50Udp: await v50Udp(),
            v50Tcp: await v50Tcp(),
        };
        sim = await startSim(['--cams', `1-${CAMERAS}`]);
        program = await startProgram();
        const destination = (rx, protocol, transport, screen = 0) => ({
            ip: '127.0.0.1',
            port: rx.port,
            protocol,
            transport,
            screen,
        });
        await startBridge(program, sim.port, await freeTcpPort(), {
            input_last: CAMERAS,
            send_preview: true,
            tsl_enabled: true,
            tsl_destinations: [
                destination(receivers.v31Udp, '3.1', 'udp'),
                destination(receivers.v31Tcp, '3.1', 'tcp'),
                destination(receivers.v50Udp, '5.0', 'udp', 3),
                destination(receivers.v50Tcp, '5.0', 'tcp', 0),
            ],
            tsl_addresses: { 1: 0 },
        });
    });

    after(async () => {
        if (program) await program.stop();
        if (sim) await sim.stop();
        for (const rx of Object.values(receivers || {})) await rx.close();
    });

    // Waits until every receiver shows the `program` cameras red and the
    // `preview` cameras green (a number or a list; 0: none) on every camera's
    // address, each camera by its own state.
    async function allShow(programCams, previewCams) {
        const onProgram = [programCams].flat();
        const onPreview = [previewCams].flat();
        const expected = (rx, cam) => {
            const p = onProgram.includes(cam);
            const v = onPreview.includes(cam);
            if (rx === receivers.v31Udp || rx === receivers.v31Tcp) return expectV31(cam, p, v);
            return expectV50(cam, p, v, rx === receivers.v50Udp ? 3 : 0);
        };
        for (const rx of Object.values(receivers)) {
            await until(
                () => {
                    for (let cam = 1; cam <= CAMERAS; cam++) {
                        try {
                            assert.deepEqual(rx.displays.get(address(cam)), expected(rx, cam));
                        } catch {
                            return false;
                        }
                    }
                    return true;
                },
                () =>
                    `${rx.name} to show program ${onProgram} and preview ${onPreview}; it shows ` +
                    JSON.stringify([...rx.displays.entries()]) +
                    `\nLumivex printed:\n${program.output().slice(-2000)}`,
                10000
            );
        }
    }

    test('every camera is a display with its own state and its switcher name', async () => {
        await allShow(1, 2);
    });

    test('cuts reach every receiver, and a camera on both buses shows both', async () => {
        sim.type('pgm 5');
        await allShow(5, 2);
        sim.type('cut');
        await allShow(2, 5);
        sim.type('pvw 2');
        await allShow(2, 2); // 3.1: tally 1 and 2; 5.0: amber
        sim.type('pvw 7');
        await allShow(2, 7);
    });

    test('a keyer, a DSK and a transition light every camera they put on air', async () => {
        // Program 2, preview 7. What the switcher shows on each output is read
        // from the status, which the side-by-side test holds against
        // atem-connection; every receiver must show exactly that.
        const showsStatus = async (mustShowOnAir) => {
            const s = await until(async () => {
                const status = await program.get('/api/status');
                return status.on_air.includes(mustShowOnAir) && status;
            }, `camera ${mustShowOnAir} on air in the status`);
            await allShow(s.on_air, s.on_preview);
        };
        sim.type('key 1 on 5');
        await showsStatus(5);
        sim.type('key 1 off');
        sim.type('dsk 1 on 6 8');
        await showsStatus(6);
        sim.type('dsk 1 off');
        sim.type('mix 50'); // halfway from 2 to 7: both on air
        await showsStatus(7);
        sim.type('mix 0');
        await allShow(2, 7);
    });

    test('5.0 over TCP comes framed with DLE/STX, one connection throughout', async () => {
        const rx = receivers.v50Tcp;
        assert.equal(rx.connections, 1);
        assert.ok(rx.frames.length >= CAMERAS);
        for (const frame of rx.frames) {
            assert.deepEqual([frame[0], frame[1]], [DLE, STX]);
            assert.equal(frame.readUInt16LE(2), frame.length - 4, 'the byte count is the message');
        }
    });

    test('a receiver that starts late catches up within the repeat interval', async () => {
        // The 3.1 UDP receiver goes, and another takes its port.
        const rx = receivers.v31Udp;
        await rx.close();
        rx.closers = [];
        const late = new TslUmd(rx.port);
        const displays = new Map();
        late.on('message', (m) => displays.set(m.address, v31Display(m)));
        try {
            await until(() => displays.size === CAMERAS, 'every display again', 5000);
            assert.deepEqual(displays.get(address(2)), expectV31(2, true, false));
            assert.deepEqual(displays.get(address(7)), expectV31(7, false, true));
        } finally {
            await new Promise((resolve) => late.server.close(resolve));
        }
    });
});
