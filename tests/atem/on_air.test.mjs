// What the switcher shows on air, side by side: atem-connection's
// listVisibleInputs (checked in its own tests against the switcher's tally
// by source) and Lumivex's status fields on_air and on_preview read the same
// datagrams. Every recorded dump, and sequences that put each element on air
// (keyers, DSKs, SuperSource, a nested M/E, a mix, a dip and a stinger), each
// compared with the configured M/E both the one the element is on and
// another. Where a recording's own tally by source differs from what
// atem-connection derives, the test says so in its diagnostics.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
    connectAtem,
    fixturesDir,
    freeTcpPort,
    startBridge,
    startProgram,
    startSim,
    until,
} from './lib.mjs';

const dumps = fs
    .readdirSync(fixturesDir)
    .filter((f) => f.endsWith('.hex'))
    .sort();

// atem-connection's sets for one M/E, as Lumivex shows them: cameras of the
// configured range only.
function expected(atem, me, range) {
    const cams = (mode) =>
        atem.listVisibleInputs(mode, me).filter((i) => i >= range.first && i <= range.last && i !== 0);
    return { on_air: cams('program'), on_preview: cams('preview') };
}

async function shown(program) {
    const s = await program.get('/api/status');
    return { me: s.active_me, on_air: s.on_air, on_preview: s.on_preview };
}

// Shows M/E `me` and waits until Lumivex's sets equal atem-connection's.
async function agree(program, atem, me, range, what) {
    await program.post('/api/setme', { me_index: me });
    let last;
    await until(
        async () => {
            last = await shown(program);
            const want = expected(atem, me, range);
            return (
                last.me === me + 1 &&
                JSON.stringify([last.on_air, last.on_preview]) ===
                    JSON.stringify([want.on_air, want.on_preview])
            );
        },
        () =>
            `${what}, M/E ${me + 1}: Lumivex ${JSON.stringify(last)}, atem-connection ` +
            JSON.stringify(expected(atem, me, range)),
        8000
    );
}

async function bridge(program, sim) {
    await startBridge(program, sim.port, await freeTcpPort(), {
        input_first: 1,
        input_last: 65535,
        send_preview: true,
    });
    const config = (await program.get('/api/config')).config;
    return { first: config.input_first, last: config.input_last };
}

// The recorded tally by source (TlSr) of a dump: inputs on program and on preview.
function recordedTally(file) {
    const out = { program: [], preview: [] };
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
        const bytes = Buffer.from(line.trim(), 'hex');
        for (let at = 0; at + 8 <= bytes.length; ) {
            const length = bytes.readUInt16BE(at);
            if (length < 8) break;
            if (bytes.toString('latin1', at + 4, at + 8) === 'TlSr') {
                const p = bytes.subarray(at + 8, at + length);
                const n = p.readUInt16BE(0);
                for (let i = 0; i < n && 4 + i * 3 < p.length; i++) {
                    const source = p.readUInt16BE(2 + i * 3);
                    const flags = p.readUInt8(4 + i * 3);
                    if (flags & 1) out.program.push(source);
                    if (flags & 2) out.preview.push(source);
                }
                return out;
            }
            at += length;
        }
    }
    return undefined;
}

test('every recorded dump: on_air and on_preview of each M/E equal listVisibleInputs', { timeout: 240000 }, async (t) => {
    const program = await startProgram();
    try {
        for (const file of dumps) {
            const sim = await startSim(['--replay', path.join(fixturesDir, file), '--quiet']);
            let atem;
            try {
                const range = await bridge(program, sim);
                atem = await connectAtem(sim.port, 15000);
                const mes = Math.min(atem.state.info.capabilities.mixEffects, 4);
                assert.ok(mes >= 1, file);
                for (let me = 0; me < mes; me++) await agree(program, atem, me, range, file);

                const recorded = recordedTally(path.join(fixturesDir, file));
                if (recorded) {
                    const sorted = (a) => [...a].sort((x, y) => x - y);
                    const derived = {
                        program: atem.listVisibleInputs('program', 0),
                        preview: atem.listVisibleInputs('preview', 0),
                    };
                    for (const mode of ['program', 'preview']) {
                        const a = JSON.stringify(sorted(recorded[mode]));
                        const b = JSON.stringify(derived[mode]);
                        if (a !== b)
                            t.diagnostic(`${file}: recorded TlSr ${mode} ${a}, listVisibleInputs ${b}`);
                    }
                }
            } finally {
                await atem?.destroy();
                await sim.stop();
            }
        }
    } finally {
        await program.stop();
    }
});

// Each step is typed into the simulator (two M/Es, cameras 1-8); the sets of
// both M/Es are compared after each. Every step changes what some output
// shows, so that atem-connection's sets tell when it has arrived.
const steps = [
    'key 1 on 5',
    'key 1 off',
    'key 2 luma 5 6',
    'key 2 off',
    'me 2 key 1 on 7',
    'me 2 key 1 off',
    'dsk 1 on 7 8',
    'dsk 1 off',
    'dsk 2 on 3 4',
    'dsk 2 off',
    'pgm 6000',
    'box 1 on 3',
    'box 2 on 4',
    'box 1 off',
    'pvw 6000',
    'pgm 1',
    'pvw 2',
    'me 2 pgm 6',
    'me 2 key 1 luma 7 8',
    'pgm 10020',
    'pvw 10021',
    'me 2 key 1 off',
    'pgm 1',
    'pvw 2',
    'mix 50',
    'mix 0',
    'dip 30 8',
    'mix 0',
    'sting 60 1',
    'mix 0',
    'me 2 mix 40',
    'me 2 mix 0',
    'me 2 sting 50 1',
    'me 2 mix 0',
];

test('built sequences: keyers, DSKs, SuperSource, nested M/E and transitions agree', { timeout: 180000 }, async () => {
    const sim = await startSim(['--mes', '2', '--cams', '1-8', '--quiet']);
    const program = await startProgram();
    let atem;
    try {
        const range = await bridge(program, sim);
        atem = await connectAtem(sim.port, 15000);
        const everything = () =>
            JSON.stringify([0, 1].map((me) => ['program', 'preview'].map((m) => atem.listVisibleInputs(m, me))));
        for (let me = 0; me < 2; me++) await agree(program, atem, me, range, 'opening state');
        for (const step of steps) {
            const before = everything();
            sim.type(step);
            await until(() => everything() !== before, `atem-connection to see "${step}"`);
            for (let me = 0; me < 2; me++) await agree(program, atem, me, range, step);
        }
        // A client that connects later gets the same picture with its dump.
        sim.type('key 1 on 5');
        sim.type('box 1 on 3');
        sim.type('pgm 6000');
        await until(() => atem.listVisibleInputs('program', 0).includes(5), 'the last keyer');
        const late = await connectAtem(sim.port, 15000);
        try {
            assert.deepEqual(late.listVisibleInputs('program', 0), atem.listVisibleInputs('program', 0));
        } finally {
            await late.destroy();
        }
    } finally {
        await atem?.destroy();
        await program.stop();
        await sim.stop();
    }
});
