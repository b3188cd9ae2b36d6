// Lumivex and atem-connection follow the same switcher over a poor network:
// the simulator loses, duplicates and reorders 5 % of its datagrams while it
// cuts at random in bursts, across the 15-bit packet id wrap. After every
// burst both settle on the switcher's program and preview, and no unit ever
// shows an older cut after a newer one. Both read the inputs' names alike.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
    connectAtem,
    freeTcpPort,
    sleep,
    startBridge,
    startProgram,
    startSim,
    Unit,
    until,
} from './lib.mjs';

const RESENT = /→ #\d+ resent/;

// A small seeded generator, so that a failing run can be repeated.
function random(seed) {
    let s = seed >>> 0;
    return () => {
        s = (s + 0x6d2b79f5) >>> 0;
        let t = s;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

function shuffled(values, rnd) {
    const out = [...values];
    for (let i = out.length - 1; i > 0; i--) {
        const j = Math.floor(rnd() * (i + 1));
        [out[i], out[j]] = [out[j], out[i]];
    }
    return out;
}

const range = (first, last) => Array.from({ length: last - first + 1 }, (_, i) => first + i);

test('Lumivex and atem-connection settle alike on a lossy switcher', { timeout: 90000 }, async () => {
    const seed = Number(process.env.SIDE_BY_SIDE_SEED || 20260113);
    const rnd = random(seed);
    const faults = ['--loss', '5', '--dup', '5', '--reorder', '5', '--seed', String(seed)];
    const sim = await startSim([...faults, '--first-id', '32700', '--quiet']);
    const program = await startProgram();
    const units = [];
    let atem;
    try {
        const hubPort = await freeTcpPort();
        await startBridge(program, sim.port, hubPort, { input_last: 400, send_preview: true });
        for (let i = 0; i < 2; i++) units.push(await new Unit(hubPort).connect());
        atem = await connectAtem(sim.port, 15000);

        // Every program and every preview is new, so that each value names
        // the one change that brought it: an older value after a newer one is
        // a step back in time. Mostly program changes, one packet each, so
        // that a reordered pair of them is an older cut after a newer one.
        const programs = shuffled(range(3, 200), rnd);
        const previews = shuffled(range(201, 400), rnd);
        // A unit may connect before the bridge has heard the switcher; its
        // first dumps then show 0 on both outputs, older than any cut.
        const order = { program: new Map([[0, -1], [1, 0]]), preview: new Map([[0, -1], [2, 0]]) };
        const now = { program: 1, preview: 2 };
        let step = 0;
        for (let burst = 0; burst < 8; burst++) {
            for (let i = 0; i < 16; i++) {
                const bus = rnd() < 0.25 ? 'preview' : 'program';
                now[bus] = (bus === 'program' ? programs : previews)[++step];
                order[bus].set(now[bus], step);
                sim.type(`${bus === 'program' ? 'pgm' : 'pvw'} ${now[bus]}`);
                await sleep(rnd() * 30);
            }
            const want = { ...now };
            const same = (bus) => bus && bus.program === want.program && bus.preview === want.preview;
            await until(
                () => same(atem.bus(0)) && units.every((u) => same(u.last)),
                () =>
                    `burst ${burst}: switcher ${JSON.stringify(want)}, atem-connection ` +
                    `${JSON.stringify(atem.bus(0))}, units ` +
                    `${JSON.stringify(units.map((u) => ({ program: u.last.program, preview: u.last.preview })))}\n${sim.output().slice(-3000)}`,
                15000
            );
        }

        for (const [n, unit] of units.entries()) {
            for (const bus of ['program', 'preview']) {
                let newest = -1;
                for (const r of unit.routings) {
                    const at = order[bus].get(r[bus]);
                    assert.notEqual(at, undefined, `unit ${n} showed ${bus} ${r[bus]}, never cut`);
                    assert.ok(at >= newest, `unit ${n} went back from cut ${newest} to ${at} (${bus})`);
                    newest = at;
                }
            }
        }
        assert.equal(atem.seen.disconnected, 0);
        const status = await program.get('/api/status');
        assert.equal(status.atem_connected, true);
        assert.equal(status.program, now.program);
        // Both read the same names for the switcher's inputs.
        const names = Object.fromEntries(
            Object.entries(atem.state.inputs).map(([id, i]) => [id, { long: i.longName, short: i.shortName }])
        );
        assert.ok(Object.keys(names).length > 8);
        assert.deepEqual(status.camera_names, names);
        // The run went through the wrap, and the faults were there.
        assert.ok(sim.lines(' → #0 ').length >= 2, 'both sessions passed the id wrap');
        assert.ok(sim.lines(RESENT).length > 0, 'packets were lost and resent');
    } finally {
        await atem?.destroy();
        for (const u of units) u.close();
        await program.stop();
        await sim.stop();
    }
});
