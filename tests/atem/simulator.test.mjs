// lumivex-atem-sim against atem-connection, the client library that is built
// and checked against real switchers: the evidence that the simulator is a
// fair stand-in for the hardware in our own tests.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { connectAtem, fixturesDir, sleep, startSim, until } from './lib.mjs';

const RESENT = /→ #\d+ resent/;

// M/E count and the buses of each recorded dump (see fixtures/atem/README.md).
const DUMPS = [
    ['1me-v8.1.hex', [[3, 3021]]],
    ['2me-v8.1.hex', [[1, 9], [12, 1]]],
    ['4me4k-v8.2.hex', [[1, 10], [16, 9], [1, 1], [1, 1]]],
    ['constellation-4me-4k-v9.1.hex', [[3010, 1], [1, 1], [1, 1], [1, 1]]],
    ['mini-v8.6.hex', [[2, 1]]],
    ['ps4k-v7.2.hex', [[7, 7]]],
    ['sdi-extreme-iso-v8.8.hex', [[1, 1]]],
    ['tvshd-v8.2.0.hex', [[0, 0]]],
];

function buses(atem, mes) {
    return Array.from({ length: mes }, (_, me) => {
        const b = atem.bus(me);
        return b && [b.program, b.preview];
    });
}

// Runs `body` with a simulator and clients, and ends them whatever happens.
async function withSim(args, body) {
    const sim = await startSim(args);
    const clients = [];
    try {
        await body(sim, async () => {
            const atem = await connectAtem(sim.port);
            clients.push(atem);
            return atem;
        });
    } finally {
        for (const atem of clients) await atem.destroy();
        await sim.stop();
    }
}

test('sees the state of every recorded dump, and a later client the current one', async () => {
    for (const [file, expected] of DUMPS) {
        await withSim(['--replay', path.join(fixturesDir, file), '--quiet'], async (sim, client) => {
            const atem = await client();
            const info = `${file}: ${sim.output().slice(-2000)}`;
            assert.equal(atem.state.info.capabilities.mixEffects, expected.length, info);
            assert.ok(atem.state.info.productIdentifier, info);
            assert.deepEqual(buses(atem, expected.length), expected, info);
            assert.deepEqual(atem.seen.errors, [], info);

            // Replayed, but brought up to date for every new session.
            sim.type(`me ${expected.length} pgm 5`);
            await until(() => atem.bus(expected.length - 1).program === 5, 'the cut', 5000);
            const late = await client();
            assert.equal(late.bus(expected.length - 1).program, 5, info);
        });
    }
});

test("sees the simulator's own state: model, inputs, buses", async () => {
    await withSim(['--mes', '2', '--cams', '1-6'], async (sim, client) => {
        const atem = await client();
        const { info, inputs } = atem.state;
        assert.equal(info.productIdentifier, 'ATEM 2 M/E Simulated Switcher');
        assert.equal(info.model, 3); // ATEM 2 M/E Production Switcher
        assert.equal(info.apiVersion, 0x0002001e);
        assert.equal(info.capabilities.mixEffects, 2);
        assert.equal(info.mixEffects.length, 2);
        assert.equal(inputs[1].longName, 'Camera 1');
        assert.equal(inputs[6].shortName, 'CAM6');
        assert.equal(inputs[1].areNamesDefault, true);
        assert.equal(inputs[10010].longName, 'Program');
        assert.deepEqual(buses(atem, 2), [[1, 2], [1, 2]]);
        assert.deepEqual(atem.seen.errors, []);
    });
});

test('typed cuts and the client commands reach it; a missing M/E is refused', async () => {
    await withSim(['--mes', '2'], async (sim, client) => {
        const atem = await client();
        const wait = (me, bus, what) =>
            until(() => JSON.stringify(atem.bus(me)) === JSON.stringify(bus), what, 5000);

        sim.type('pgm 3');
        await wait(0, { program: 3, preview: 2 }, 'pgm 3');
        sim.type('pvw 5');
        await wait(0, { program: 3, preview: 5 }, 'pvw 5');
        sim.type('cut');
        await wait(0, { program: 5, preview: 3 }, 'cut');
        sim.type('me 2 pgm 4');
        await wait(1, { program: 4, preview: 2 }, 'me 2 pgm 4');

        sim.type('me 3 pgm 1');
        await sim.waitFor('there is no M/E 3');
        sim.type('me 3');
        await sim.waitFor('there is no M/E 3', 5000, 2);

        // atem-connection's own commands: acknowledged, applied, sent back.
        await atem.changeProgramInput(6, 0);
        await atem.changePreviewInput(7, 0);
        await wait(0, { program: 6, preview: 7 }, 'the client commands');
        await atem.cut(1);
        await wait(1, { program: 2, preview: 4 }, 'the client cut on M/E 2');
        await atem.changeProgramInput(1, 5); // M/E 6: acknowledged, refused
        await sim.waitFor('asked for M/E 6: refused');
        sim.type('status');
        await sim.waitFor('M/E 1: program 6, preview 7');
        await sim.waitFor('M/E 2: program 2, preview 4');
        assert.equal(atem.seen.disconnected, 0);
    });
});

test('stays connected through 15 s of heartbeats, no resends piling up', { timeout: 60000 }, async () => {
    await withSim([], async (sim, client) => {
        const atem = await client();
        await sleep(15000);
        assert.equal(atem.seen.disconnected, 0);
        sim.type('status');
        await sim.waitFor('client 127.0.0.1:');
        const line = sim.lines('client 127.0.0.1:').pop();
        const [, packets, resent, unacknowledged] = /: (\d+) packets, (\d+) resent, (\d+) unack/
            .exec(line)
            .map(Number);
        assert.ok(packets >= 25, `about two heartbeats a second: ${line}`);
        // Every heartbeat acknowledged in time; on a busy machine one late
        // acknowledgement may cost a resend, but none may linger.
        assert.ok(resent <= 2, line);
        assert.ok(unacknowledged <= 1, line);
        sim.type('pgm 4');
        await until(() => atem.bus(0).program === 4, 'a cut after the idle time');
    });
});

test('follows the switcher through the packet id wrap', async () => {
    await withSim(['--first-id', '32760'], async (sim, client) => {
        const atem = await client();
        for (let cam = 1; cam <= 20; cam++) {
            sim.type(`pgm ${cam}`);
            await until(() => atem.bus(0).program === cam, `pgm ${cam}`, 5000);
        }
        await sim.waitFor(' → #32767 ');
        await sim.waitFor(' → #0 ');
        assert.equal(atem.seen.disconnected, 0);
        // Acknowledgements across the wrap cover their packets: nothing lingers.
        assert.ok(sim.lines(RESENT).length <= 2, sim.lines(RESENT).join('\n'));
    });
});

test('two clients at once, each with its own session', async () => {
    await withSim(['--quiet'], async (sim, client) => {
        const a = await client();
        const b = await client();
        sim.type('status');
        await sim.waitFor('client 127.0.0.1:', 5000, 2);
        const sessions = sim.lines('client 127.0.0.1:').map((l) => /session (0x[0-9a-f]{4})/.exec(l)[1]);
        assert.equal(new Set(sessions).size, 2, sessions.join(' '));

        sim.type('pgm 6');
        await until(() => a.bus(0).program === 6 && b.bus(0).program === 6, 'both to see pgm 6');
        await a.changePreviewInput(8, 0);
        await until(() => b.bus(0).preview === 8, "b to see a's preview");
    });
});

test('a restarted simulator is found again, with its new state', { timeout: 60000 }, async () => {
    let sim = await startSim([]);
    const port = sim.port;
    const atem = await connectAtem(port);
    try {
        await sim.stop();
        sim = await startSim(['--cams', '1-4'], port);
        sim.type('pgm 4'); // kept, and sent with the dump to the returning client
        await until(() => atem.seen.disconnected > 0, 'atem-connection to notice', 15000);
        await until(() => atem.seen.connected > 1 && atem.bus(0)?.program === 4, 'the new state', 15000);
        assert.equal(atem.state.inputs[5], undefined); // only four cameras now
    } finally {
        await atem.destroy();
        await sim.stop();
    }
});
