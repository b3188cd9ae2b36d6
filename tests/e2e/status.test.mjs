// What the pages take from the program's status rather than from its log,
// against the real program: the switcher's names for its inputs on every
// page, the connected units on the desk, a flash in its own colour, and a
// save made elsewhere. A simulated switcher that names its inputs and two
// simulated units; the tests run in order on one program run.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
    Switcher,
    Unit,
    VIEWPORTS,
    launchBrowser,
    layoutFaults,
    loopbackConfig,
    openPage,
    screenshot,
    sizeName,
    startProgram,
    text,
    until,
    waitText,
} from './lib.mjs';

// Long names use the whole 20 bytes a switcher has for them.
const NAMES = {
    3: ['Wide', 'WIDE'],
    4: ['Close-up Guitar Left', 'CUGL'],
    7: ['', 'DRUM'],
};

describe('status fields from the real program', () => {
    let program;
    let switcher;
    let browser;
    let config;
    const units = [];
    const pages = {};
    const classes = async (page, selector) => (await page.getAttribute(selector, 'class')) || '';
    const status = () => program.get('/api/status');

    before(async () => {
        [program, switcher, browser] = await Promise.all([startProgram(), new Switcher().listen(), launchBrowser()]);
        switcher.name(NAMES); // part of every session's state dump
        config = await loopbackConfig(switcher, { send_preview: true, input_last: 8 });
        assert.deepEqual(await program.post('/api/start', config), { ok: true });
        await switcher.connected();
        switcher.cut(0, 4, 3);
        pages.desk = await openPage(browser, `${program.url}/`, { width: 1920, height: 1080 });
        pages.manual = await openPage(browser, `${program.url}/manual`);
        pages.overlay = await openPage(browser, `${program.url}/overlay`);
        pages.stats = await openPage(browser, `${program.url}/stats`);
    });

    after(async () => {
        units.forEach((u) => u.close());
        if (browser) await browser.close();
        if (switcher) switcher.close();
        if (program) await program.stop();
    });

    test('the switcher’s names stand wherever a camera number stands', async () => {
        const { desk, manual, overlay, stats } = pages;
        const named = (await status()).camera_names;
        assert.deepEqual(named['4'], { long: 'Close-up Guitar Left', short: 'CUGL' });
        assert.deepEqual(named['7'], { long: '', short: 'DRUM' });
        assert.equal(named['5'], undefined, 'only named inputs');
        for (const page of [desk, manual]) {
            await waitText(page, '#red-value', '4 · Close-up Guitar Left');
            await waitText(page, '#green-value', '3 · Wide');
            await waitText(page, '#cam-grid [data-cam="7"] .cam-name', '7 · DRUM');
            assert.equal(await text(page, '#cam-grid [data-cam="5"] .cam-name'), 'CAM 5');
        }
        await waitText(desk, '#stats-body', '4 · Close-up Guitar Left ● on air');
        await waitText(overlay, '#ov-red', '4 · Close-up Guitar Left');
        await waitText(overlay, '#ov-green', '3 · Wide');
        await waitText(stats, '#stats-bars li[data-cam="4"] .name', '4 · Close-up Guitar Left');
        // The log keeps the numbers.
        await waitText(desk, '#log', 'M/E 1: Red → 4 | Green → 3');
        assert.doesNotMatch(await text(desk, '#log'), /Wide|Guitar/);

        for (const viewport of VIEWPORTS) {
            for (const [name, page] of Object.entries(pages)) {
                await page.setViewportSize(viewport);
                await page.waitForTimeout(100);
                assert.deepEqual(await layoutFaults(page), [], `${name} at ${sizeName(viewport)}`);
                await screenshot(page, `${name}-switcher-names-${sizeName(viewport)}`);
            }
        }
        await desk.setViewportSize({ width: 1920, height: 1080 });
    });

    test('a name changed on the switcher follows on the pages', async () => {
        switcher.name({ 3: ['Wide Left', 'WL'] });
        await waitText(pages.desk, '#green-value', '3 · Wide Left');
        await waitText(pages.overlay, '#ov-green', '3 · Wide Left');
        await waitText(pages.manual, '#cam-grid [data-cam="3"] .cam-name', '3 · Wide Left');
    });

    test('a switcher that comes back names its inputs afresh', async () => {
        switcher.silence();
        await waitText(pages.desk, '#stale-banner', /^Switcher link lost: no data since \d\d:\d\d:\d\d/, 12000);
        // The names stay with the greyed tiles while the switcher is away.
        assert.equal((await status()).camera_names['7'].short, 'DRUM');
        assert.equal(await text(pages.desk, '#red-value'), '4 · Close-up Guitar Left');
        assert.match(await classes(pages.desk, '#tile-red'), /\bstale\b/);
        // Meanwhile the drums lose their name on the switcher.
        switcher.names.delete(7);
        switcher.resume();
        await pages.desk.waitForSelector('#stale-banner', { state: 'hidden', timeout: 12000 });
        await until(async () => !('7' in (await status()).camera_names), 'the new session to drop the old names');
        for (const page of [pages.desk, pages.manual]) {
            await waitText(page, '#cam-grid [data-cam="7"] .cam-name', 'CAM 7');
            await waitText(page, '#green-value', '3 · Wide Left');
        }
        assert.match(await classes(pages.desk, '#tile-green'), /\blive\b/);
    });

    test('the desk lists the connected units, oldest first, with their pings', async () => {
        const page = pages.desk;
        for (let i = 0; i < 2; i++) units.push(await new Unit(config.videohub_port).connect());
        const address = (unit) => `127.0.0.1:${unit.socket.localPort}`;
        const rows = () =>
            page.$$eval('#units-body tr', (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
        await until(async () => (await rows()).length === 2 && (await rows())[1][0] === address(units[1]), 'two unit rows');
        let shown = await rows();
        assert.equal(shown[0][0], address(units[0]));
        assert.match(shown[0][1], /^\d\d:\d\d:\d\d \(\d+ s\)$/);
        assert.deepEqual([shown[0][2], shown[1][2]], ['–', '–'], 'no ping yet');

        units[1].ping();
        await until(async () => /^\d+ s ago$/.test((await rows())[1][2]), 'the ping to show');
        const listed = (await status()).units;
        assert.equal(listed.length, 2);
        assert.equal(listed[0].last_ping, null);
        assert.ok(listed[1].last_ping >= listed[1].connected_since);
        await screenshot(page, 'desk-units');

        units.shift().close();
        await until(async () => (await rows()).length === 1, 'one unit row');
        shown = await rows();
        assert.equal(shown[0][0], address(units[0]));
        assert.match(shown[0][2], /^\d+ s ago$/, 'its ping is kept');
        await waitText(page, '#st-units', '1 connected');
    });

    test('a green flash shows in green, on the flashed camera, from the status', async () => {
        const page = pages.desk;
        await waitText(page, '#green-value', '3 · Wide Left');
        await page.click('#btn-flash-green');
        await until(async () => (await status()).flash_colour === 'green', 'the status to name the green flash');
        await until(async () => /\bflashing\b/.test(await classes(page, '#tile-green')), 'the green tile to flash');
        assert.doesNotMatch(await classes(page, '#tile-red'), /\bflashing\b/);
        // Every phase, lit or dark, shows the flashed camera.
        for (let i = 0; i < 6; i++) {
            assert.equal(await text(page, '#green-value'), '3 · Wide Left');
            await page.waitForTimeout(120);
        }
        await units[0].sees(4, 3, 8000);
        await until(async () => !/\bflashing\b/.test(await classes(page, '#tile-green')), 'the flash to end', 8000);
        assert.equal((await status()).flash_colour, '');
    });

    test('a save made elsewhere reaches the pages through the revision', async () => {
        const before = (await status()).config_revision;
        // As another desk or a script would: the running bridge takes it.
        assert.deepEqual(await program.post('/api/save', { ...config, input_last: 6 }), { ok: true });
        assert.ok((await status()).config_revision > before, 'the save raised the revision');
        for (const page of [pages.desk, pages.manual]) {
            await until(async () => (await page.locator('#cam-grid .cam').count()) === 6, 'a grid of six cameras');
        }
        // The camera range is the core's: the link stays and keeps the names.
        switcher.cut(0, 4, 3);
        await waitText(pages.desk, '#red-value', '4 · Close-up Guitar Left');
        await until(async () => (await pages.desk.inputValue('#cfg-input_last')) === '6', 'the form to follow');
    });

    test('no console errors while the program ran', () => {
        for (const [name, page] of Object.entries(pages)) assert.deepEqual(page.errors, [], name);
    });
});

