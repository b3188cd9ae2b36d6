// Two switcher faults, given byte for byte to Lumivex and to atem-connection by
// a scripted switcher on 127.0.0.1: both clients must judge every datagram
// alike.
// - A late resend of an earlier session's packet: the switcher goes on under a
//   new session id without a handshake, then a resend of the old session's
//   last packet arrives. Only a handshake starts a new sequence, so a packet
//   is judged by its id whatever its session: the late one is acknowledged
//   again and never brings its older cut back.
// - A datagram whose header length is shorter than its size is dropped
//   without an acknowledgement, so that the switcher's resend is walked whole.
//
// atem-connection is watched through its own packet trace (debugBuffers:
// every datagram it receives and sends, in order), Lumivex through its
// acknowledgements, its status and a Hollyland unit.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
    connectAtem,
    fixturesDir,
    freeTcpPort,
    startBridge,
    startProgram,
    Unit,
    until,
} from './lib.mjs';

const HANDSHAKE_SESSION = 0x53ab;
const FLAG_HELLO = 0x10; // byte 0: handshake
const FLAG_ACK_REQUEST = 0x08;
const FLAG_ACK = 0x80;
// What a switcher answers a hello with: handshake flag, length 20, packet id 0.
const HANDSHAKE_RESPONSE = Buffer.from([
    0x10, 0x14, 0x53, 0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0x01, 0, 0, 0, 0,
]);

// A data packet as a switcher sends it; `lengthField` may lie about its size.
function packet(session, id, body = Buffer.alloc(0), lengthField = 12 + body.length) {
    const header = Buffer.alloc(12);
    header.writeUInt16BE((FLAG_ACK_REQUEST << 8) | (lengthField & 0x7ff), 0);
    header.writeUInt16BE(session, 2);
    header.writeUInt16BE(id, 10);
    return Buffer.concat([header, body]);
}

function block(name, payload) {
    const head = Buffer.alloc(8);
    head.writeUInt16BE(8 + payload.length, 0);
    head.write(name, 4, 'ascii');
    return Buffer.concat([head, payload]);
}
const PrgI = (source) => block('PrgI', Buffer.from([0, 0, source >> 8, source & 0xff]));
const PrvI = (source) => block('PrvI', Buffer.from([0, 0, source >> 8, source & 0xff, 0, 0, 0, 0]));
const cut = (program, preview) => Buffer.concat([PrgI(program), PrvI(preview)]);

const ackOf = (bytes) =>
    bytes.length === 12 && bytes[0] & FLAG_ACK && bytes.readUInt16BE(2) !== HANDSHAKE_SESSION
        ? { session: bytes.readUInt16BE(2), id: bytes.readUInt16BE(4) }
        : undefined;

// Answers each client's hello with a handshake response and a recorded
// switcher's state dump (session 0x8001, ids 1 to 8); then sends what the
// test scripts to every client at once, and keeps what each acknowledges.
class ScriptedSwitcher {
    constructor(dump) {
        this.dump = dump;
        this.clients = [];
    }

    async start() {
        this.socket = dgram.createSocket('udp4');
        this.socket.on('message', (bytes, from) => this._receive(bytes, from));
        await new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
        this.port = this.socket.address().port;
    }

    _receive(bytes, from) {
        const key = `${from.address}:${from.port}`;
        let client = this.clients.find((c) => c.key === key);
        if (bytes.length === 20 && bytes[0] & FLAG_HELLO) {
            if (!client) {
                client = { key, port: from.port, hellos: 0, sent: 0, acks: [] };
                this.clients.push(client);
            }
            client.hellos++;
            this.send(client, HANDSHAKE_RESPONSE);
            this.dump.forEach((body, i) => this.send(client, packet(0x8001, i + 1, body)));
            return;
        }
        if (!client) return;
        const ack = ackOf(bytes);
        if (ack) client.acks.push(ack);
        if (bytes.length >= 12 && bytes[0] & FLAG_ACK_REQUEST) {
            // A client's own command: acknowledged, so that it never resends.
            const answer = Buffer.alloc(12);
            answer.writeUInt16BE((FLAG_ACK << 8) | 12, 0);
            answer.writeUInt16BE(bytes.readUInt16BE(2), 2);
            answer.writeUInt16BE(bytes.readUInt16BE(10), 4);
            this.send(client, answer);
        }
    }

    send(client, bytes) {
        client.sent++;
        this.socket.send(bytes, client.port, '127.0.0.1');
    }

    sendAll(bytes) {
        for (const client of this.clients) this.send(client, bytes);
    }

    close() {
        this.socket?.close();
    }
}

function loadDump(file) {
    return fs
        .readFileSync(path.join(fixturesDir, file), 'utf8')
        .split('\n')
        .map((l) => l.trim())
        .filter(Boolean)
        .map((hex) => Buffer.from(hex, 'hex'));
}

test('Lumivex and atem-connection agree on late and short-header packets', { timeout: 60000 }, async () => {
    const sw = new ScriptedSwitcher(loadDump('mini-v8.6.hex')); // M/E 1: program 2, preview 1
    await sw.start();
    const program = await startProgram();
    let atem;
    let unit;
    try {
        const hubPort = await freeTcpPort();
        // Lumivex greets first, then atem-connection: the clients in that order.
        await startBridge(program, sw.port, hubPort, { input_last: 40, send_preview: true });
        await until(() => sw.clients.length === 1, 'Lumivex to greet the switcher');
        const lumivex = sw.clients[0];
        unit = await new Unit(hubPort).connect();

        const trace = []; // atem-connection's own: { dir: 'RECV' | 'SEND', bytes }
        atem = await connectAtem(sw.port, 8000, {
            debugBuffers: true,
            onInfo: (message) => {
                const m = /^(RECV|SEND) ([0-9a-f]*)$/.exec(message);
                if (m) trace.push({ dir: m[1], bytes: Buffer.from(m[2], 'hex') });
            },
        });
        assert.equal(sw.clients.length, 2);
        const peer = sw.clients[1];

        const lumivexAcks = (session, id) =>
            lumivex.acks.filter((a) => a.session === session && a.id === id).length;
        const lumivexShows = async (pgm, pvw) => {
            const status = await program.get('/api/status');
            return status.program === pgm && status.preview === pvw;
        };
        // Sends `marker`, a packet both have walked, once more; returns when
        // each client has acknowledged it again, and so has handled all sent
        // before it. Gives the id atem-connection then acknowledges: the last
        // packet it walked.
        const settle = async (marker) => {
            const session = marker.readUInt16BE(2);
            const id = marker.readUInt16BE(10);
            const before = lumivexAcks(session, id);
            sw.sendAll(marker);
            await until(() => lumivexAcks(session, id) > before, `Lumivex to acknowledge #${id} again`);
            const acked = () => {
                let received = 0;
                for (const entry of trace) {
                    if (entry.dir === 'RECV') received++;
                    else if (received >= peer.sent && ackOf(entry.bytes)) return ackOf(entry.bytes);
                }
                return undefined;
            };
            return (await until(acked, `atem-connection to acknowledge #${id} again`)).id;
        };
        const bothShow = async (pgm, pvw, what) => {
            await until(
                async () =>
                    atem.bus(0)?.program === pgm &&
                    atem.bus(0)?.preview === pvw &&
                    unit.last.program === pgm &&
                    unit.last.preview === pvw &&
                    (await lumivexShows(pgm, pvw)),
                () =>
                    `${what}: both showing ${pgm}/${pvw}; atem-connection ${JSON.stringify(atem.bus(0))}, ` +
                    `unit ${JSON.stringify(unit.last)}`
            );
        };
        await bothShow(2, 1, 'the state dump');

        // Session 0x8001 goes on to 32, which cuts to 13/5.
        for (let id = 9; id < 32; id++) sw.sendAll(packet(0x8001, id));
        const late = packet(0x8001, 32, cut(13, 5));
        sw.sendAll(late);
        assert.equal(await settle(late), 32);
        await bothShow(13, 5, 'session 0x8001 up to 32');

        // Session 0x8002 numbered from 1 again, without a handshake: behind
        // the sequence, acknowledged again and not walked, by both.
        const restart = packet(0x8002, 1, cut(14, 15));
        sw.sendAll(restart);
        assert.equal(await settle(restart), 32, 'atem-connection did not walk 0x8002 #1');
        assert.ok(await lumivexShows(13, 5), 'Lumivex did not walk 0x8002 #1');
        assert.deepEqual(atem.bus(0), { program: 13, preview: 5 });

        // Its packet next in the sequence is walked by both.
        const next = packet(0x8002, 33, cut(14, 15));
        sw.sendAll(next);
        assert.equal(await settle(next), 33);
        await bothShow(14, 15, 'session 0x8002 #33');

        // The late resend of 0x8001 #32: acknowledged again, never walked.
        const lumivexAcked32 = lumivexAcks(0x8001, 32);
        sw.sendAll(late);
        assert.equal(await settle(next), 33);
        assert.equal(lumivexAcks(0x8001, 32), lumivexAcked32 + 1, 'Lumivex acknowledges it again');
        assert.ok(await lumivexShows(14, 15));
        assert.deepEqual(atem.bus(0), { program: 14, preview: 15 });

        // #34 with a header length that covers only its first block, so that
        // its PrgI lies beyond: dropped by both without an acknowledgement.
        const whole = Buffer.concat([PrvI(17), PrgI(16)]);
        sw.sendAll(packet(0x8002, 34, whole, 12 + PrvI(17).length));
        assert.equal(await settle(next), 33, 'atem-connection did not take the short-header #34');
        assert.equal(lumivex.acks.filter((a) => a.id === 34).length, 0, 'Lumivex did not acknowledge it');
        assert.ok(await lumivexShows(14, 15));
        assert.deepEqual(atem.bus(0), { program: 14, preview: 15 });
        // The switcher's resend of #34 is walked whole by both.
        const resend = packet(0x8002, 34, whole);
        sw.sendAll(resend);
        assert.equal(await settle(resend), 34);
        await bothShow(16, 17, 'the resend of #34');
        assert.equal(lumivexAcks(0x8002, 34), 2);

        // No unit ever went back to an older cut; nobody greeted twice.
        const shown = unit.routings.map((r) => `${r.program}/${r.preview}`);
        const order = ['0/0', '2/1', '13/5', '14/15', '16/17'];
        const steps = shown.map((s) => order.indexOf(s));
        assert.ok(!steps.includes(-1), `the unit showed ${shown.join(', ')}`);
        assert.deepEqual(steps, [...steps].sort((a, b) => a - b), `the unit showed ${shown.join(', ')}`);
        assert.deepEqual(
            sw.clients.map((c) => c.hellos),
            [1, 1]
        );
        assert.equal(atem.seen.disconnected, 0);
    } finally {
        await atem?.destroy();
        unit?.close();
        await program.stop();
        sw.close();
    }
});
