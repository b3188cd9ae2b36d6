// The pages against a stand-in server whose status carries the newer fields
// (camera names, units, time stamps, flash colour, configuration revision)
// and whose control routes can refuse a setting: what each page shows for
// them, at the three screen sizes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FakeLumivex } from './fake-lumivex.mjs';
import {
    VIEWPORTS,
    launchBrowser,
    layoutFaults,
    openPage,
    screenshot,
    sizeName,
    text,
    until,
    waitText,
} from './lib.mjs';

const NAMES = {
    3: { long: 'Wide', short: 'WIDE' },
    4: { long: 'Close-up Guitar and Vocals', short: 'CUGV' },
    7: { long: '', short: 'DRUM' },
};

describe('pages with the newer status fields', () => {
    let fake;
    let browser;
    const open = (route, viewport) => openPage(browser, fake.url + route, viewport);
    const classes = async (page, selector) => (await page.getAttribute(selector, 'class')) || '';
    const finish = async (page) => {
        assert.deepEqual(page.errors, [], `console errors on ${page.url()}`);
        await page.context().close();
    };

    before(async () => {
        [fake, browser] = await Promise.all([new FakeLumivex().start(), launchBrowser()]);
    });

    after(async () => {
        if (browser) await browser.close();
        if (fake) await fake.stop();
    });

    test('camera names stand wherever a camera number stands, on every page and size', async () => {
        const now = Date.now() / 1000;
        fake.config.input_last = 8;
        fake.stats = {
            3: { count: 2, total: 30, last: 10, current: 0, total_live: 30, active: false },
            4: { count: 1, total: 12, last: 12, current: 12, total_live: 12, active: true },
            5: { count: 1, total: 5, last: 5, current: 0, total_live: 5, active: false },
        };
        fake.setStatus({
            program: 4,
            preview: 3,
            hollyland_connected: true,
            hollyland_clients: 2,
            camera_names: NAMES,
            units: [
                { address: '127.0.0.1:50122', connected_since: now - 3725, last_ping: now - 2 },
                { address: '127.0.0.1:50130', connected_since: now - 40, last_ping: null },
            ],
        });
        const pages = {
            desk: await open('/'),
            manual: await open('/manual'),
            overlay: await open('/overlay'),
            stats: await open('/stats'),
        };
        try {
            const { desk, manual, overlay, stats } = pages;
            for (const page of [desk, manual]) {
                await waitText(page, '#red-value', '4 · Close-up Guitar and Vocals');
                await waitText(page, '#green-value', '3 · Wide');
                await waitText(page, '#cam-grid [data-cam="3"] .cam-name', '3 · Wide');
                assert.equal(await text(page, '#cam-grid [data-cam="7"] .cam-name'), '7 · DRUM', 'the short name where no long one');
                assert.equal(await text(page, '#cam-grid [data-cam="5"] .cam-name'), 'CAM 5', 'the number where no name');
            }
            await waitText(desk, '#stats-body', '4 · Close-up Guitar and Vocals ● on air');
            assert.match(await text(desk, '#stats-body'), /CAM 5/);
            await waitText(overlay, '#ov-red', '4 · Close-up Guitar and Vocals');
            await waitText(overlay, '#ov-green', '3 · Wide');
            await waitText(stats, '#stats-bars li[data-cam="3"] .name', '3 · Wide');
            assert.equal(await text(stats, '#stats-bars li[data-cam="5"] .name'), 'CAM 5');

            // The desk lists the units: address, since when, last ping.
            const rows = await desk.$$eval('#units-body tr', (trs) =>
                trs.map((tr) => Array.from(tr.cells, (td) => td.textContent))
            );
            assert.equal(rows.length, 2);
            assert.equal(rows[0][0], '127.0.0.1:50122');
            assert.match(rows[0][1], /^\d\d:\d\d:\d\d \(1 h 2 min\)$/);
            assert.match(rows[0][2], /^\d+ s ago$/);
            assert.deepEqual([rows[1][0], rows[1][2]], ['127.0.0.1:50130', '–']);

            for (const viewport of VIEWPORTS) {
                for (const [name, page] of Object.entries(pages)) {
                    await page.setViewportSize(viewport);
                    await page.waitForTimeout(100);
                    assert.deepEqual(await layoutFaults(page), [], `${name} at ${sizeName(viewport)}`);
                    await screenshot(page, `${name}-names-${sizeName(viewport)}`);
                }
            }
        } finally {
            for (const page of Object.values(pages)) await finish(page);
            fake.config.input_last = 16;
        }
    });

    test('the banner takes "since when" from the program’s time stamps', async () => {
        const page = await open('/');
        // The times as this browser writes them.
        const clock = (t) =>
            page.evaluate((s) => {
                const d = new Date(s * 1000);
                return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
            }, t);
        const started = 1750000000.25;
        const cases = [
            {
                status: { running: false, running_changed_at: null, atem_changed_at: null },
                banner: 'Bridge not started – the units get no tally',
            },
            {
                status: { running: false, running_changed_at: started + 600, atem_changed_at: started + 600 },
                banner: `Bridge stopped since ${await clock(started + 600)} – the units get no tally`,
            },
            {
                // On a lost link "atem_changed_at" is the last datagram heard.
                status: { running: true, atem_connected: false, running_changed_at: started, atem_changed_at: started + 90 },
                banner: `Switcher link lost: no data since ${await clock(started + 90)} – the tally shown is not live`,
            },
            {
                // Never connected in this run: nothing heard since the start.
                status: { running: true, atem_connected: false, running_changed_at: started + 30, atem_changed_at: started },
                banner: `Switcher link lost: no data since ${await clock(started + 30)} – the tally shown is not live`,
            },
            { status: { running: true, atem_connected: true, running_changed_at: started, atem_changed_at: started + 1 }, banner: '' },
        ];
        for (const c of cases) {
            fake.setStatus({ program: 2, ...c.status });
            if (c.banner) {
                await waitText(page, '#stale-banner', c.banner);
                assert.equal(await text(page, '#stale-banner'), c.banner);
                assert.match(await classes(page, '#tile-red'), /\bstale\b/);
            } else {
                await page.waitForSelector('#stale-banner', { state: 'hidden' });
                assert.match(await classes(page, '#tile-red'), /\blive\b/);
            }
        }
        await finish(page);
    });

    test('manual tally stays live without the switcher, with the manual bar', async () => {
        fake.setStatus({ running: true, atem_connected: false, manual_mode: true, program: 5, preview: 0 });
        for (const route of ['/', '/manual']) {
            const page = await open(route);
            await waitText(page, '#stale-banner', 'manual tally only');
            assert.equal(await text(page, '#manual-bar'), 'MANUAL – press A for automatic');
            assert.equal(await page.isVisible('#manual-bar'), true);
            const tile = await classes(page, '#tile-red');
            assert.match(tile, /\blive\b/);
            assert.match(tile, /\bmanual\b/);
            await finish(page);
        }
        fake.setStatus({ atem_connected: true, manual_mode: false });
    });

    test('a flash shows in its own colour and camera, read from the status', async () => {
        // A page opened during a flash, in a dark phase: only "flash_camera" names the camera.
        fake.setStatus({ program: 2, preview: 0, flash_running: true, flash_colour: 'green', flash_camera: 5 });
        const late = await open('/manual');
        await until(async () => /\bflashing\b/.test(await classes(late, '#tile-green')), 'the green tile to flash');
        await waitText(late, '#green-value', 'CAM 5');
        await finish(late);

        fake.setStatus({ program: 2, preview: 6, flash_running: false, flash_colour: '', flash_camera: 0 });
        const page = await open('/');
        await waitText(page, '#green-value', 'CAM 6');
        // A green flash blinks the preview between the camera and 0.
        fake.setStatus({ flash_running: true, flash_colour: 'green', flash_camera: 6, preview: 0 });
        await until(async () => /\bflashing\b/.test(await classes(page, '#tile-green')), 'the green tile to flash');
        assert.equal(await text(page, '#green-value'), 'CAM 6', 'the flashed camera, whatever the phase');
        assert.doesNotMatch(await classes(page, '#tile-red'), /\bflashing\b/);
        fake.setStatus({ preview: 6 });
        await page.waitForTimeout(500);
        assert.equal(await text(page, '#green-value'), 'CAM 6');
        // The log is not read for it: an old flash line does not start one.
        fake.log('Red tally flash started: camera 2', 'udp');
        fake.setStatus({ flash_running: false, flash_colour: '', flash_camera: 0 });
        await until(async () => !/\bflashing\b/.test(await classes(page, '#tile-green')), 'the flash to end');
        assert.doesNotMatch(await classes(page, '#tile-red'), /\bflashing\b/);
        await finish(page);
    });

    test('a new configuration revision reloads the form and grid, without a log line', async () => {
        fake.setStatus({ config_revision: 4 });
        const page = await open('/');
        await until(async () => (await page.locator('#cam-grid .cam').count()) === 16, 'sixteen cameras');
        fake.config.input_last = 6;
        fake.setStatus({ config_revision: 5 });
        await until(async () => (await page.locator('#cam-grid .cam').count()) === 6, 'six cameras');
        fake.config.input_last = 16;
        fake.setStatus({ config_revision: 6 });
        await until(async () => (await page.locator('#cam-grid .cam').count()) === 16, 'sixteen cameras again');
        await finish(page);
    });

    test('a refused setting is marked at its field and never claimed as saved', async () => {
        const refusal = {
            ok: false,
            error: 'videohub_port: 70000 is not a port number (1 to 65535)',
            field: 'videohub_port',
            reason: '70000 is not a port number (1 to 65535)',
        };
        // The operator reads the field's label, never the key.
        const shown = 'Videohub port: 70000 is not a port number (1 to 65535)';
        fake.answer('/api/save', 400, refusal);
        fake.answer('/api/start', 400, refusal);
        const page = await open('/', { width: 390, height: 844 });
        await waitText(page, '#version', '8.10.9');
        await page.click('#config-section > summary');
        await page.fill('#cfg-videohub_port', '70000');
        await page.click('#btn-save');
        await waitText(page, '#config-result', `Not saved: ${shown}`);
        assert.match(await classes(page, '#config-result'), /\bfail\b/);
        assert.equal(await page.getAttribute('#cfg-videohub_port', 'aria-invalid'), 'true');
        assert.equal(await text(page, '#cfg-videohub_port-error'), shown);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-videohub_port');
        assert.equal(await page.inputValue('#cfg-videohub_port'), '70000', 'the edit stays for correcting');
        assert.equal(fake.posts.at(-1).body.videohub_port, 70000);
        await screenshot(page, 'desk-refused-setting-390x844');

        // Starting with it is refused the same way; the form keeps the edit.
        await page.evaluate(() => {
            document.getElementById('config-section').open = false;
        });
        await page.click('#btn-start');
        await waitText(page, '#bridge-result', `Bridge not started: ${shown}`);
        assert.equal(await page.isVisible('#cfg-videohub_port'), true, 'the section opened at the field');
        assert.equal(await page.inputValue('#cfg-videohub_port'), '70000');

        // Correcting the field clears its mark, and a good save says so.
        fake.answers.clear();
        await page.fill('#cfg-videohub_port', '9991');
        assert.equal(await page.getAttribute('#cfg-videohub_port', 'aria-invalid'), null);
        assert.equal(await page.locator('.field-error').count(), 0);
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Saved');
        // The browser reports each 400 answer on its console; nothing else may show.
        page.errors = page.errors.filter((e) => !/status of 400 \(Bad Request\)/.test(e));
        await finish(page);
    });

    test('a frozen program is noticed within seconds, and a recovery too', async () => {
        fake.setStatus({ running: true, atem_connected: true, program: 3, manual_mode: false });
        const page = await open('/overlay');
        await waitText(page, '#ov-red', '3 · Wide');
        assert.match(await classes(page, '#ov-red-box'), /\blive\b/);
        fake.freeze();
        const frozenAt = Date.now();
        await page.waitForSelector('#stale-banner', { state: 'visible', timeout: 8000 });
        const noticed = Date.now() - frozenAt;
        assert.ok(noticed < 6000, `noticed after ${noticed} ms`);
        assert.match(await text(page, '#stale-banner'), /^Connection to Lumivex lost since \d\d:\d\d:\d\d$/);
        const box = await classes(page, '#ov-red-box');
        assert.match(box, /\bstale\b/);
        assert.doesNotMatch(box, /\blive\b/);
        await screenshot(page, 'overlay-frozen');
        fake.freeze(false);
        await page.waitForSelector('#stale-banner', { state: 'hidden', timeout: 8000 });
        assert.match(await classes(page, '#ov-red-box'), /\blive\b/);
        await finish(page);
    });

    test('the overlay ticker carries tally changes, warnings and errors only', async () => {
        for (const [message, level, kind] of [
            ['M/E 1: Red → 3 | Green → 4', 'info'],
            ['Hollyland PING → ACK', 'info', 'ping'],
            ['Hollyland connected: 127.0.0.1:50122', 'success'],
            ['Manual red → camera 5', 'success'],
            ['Hollyland PING → ACK', 'info', 'ping'],
            ['ATEM connection lost - no data for 5 s, reconnecting', 'warn'],
            ['UDP from 127.0.0.1:5000: red 5', 'udp'],
            ['ERROR UDP control: Address already in use', 'error'],
            ['Green tally flash finished: camera 4', 'udp'],
        ]) {
            fake.log(message, level, kind);
        }
        const page = await open('/overlay');
        await waitText(page, '#ticker-text', 'Green tally flash finished: camera 4');
        const ticker = await text(page, '#ticker-text');
        for (const shown of ['M/E 1: Red → 3', 'Manual red → camera 5', 'ATEM connection lost', 'ERROR UDP control']) {
            assert.ok(ticker.includes(shown), `the ticker shows "${shown}": ${ticker}`);
        }
        for (const hidden of ['PING', 'Hollyland connected', 'UDP from']) {
            assert.ok(!ticker.includes(hidden), `the ticker leaves out "${hidden}": ${ticker}`);
        }
        await finish(page);

        // The desk tells pings by their kind: hidden by default, the rest shown.
        const desk = await open('/');
        await waitText(desk, '#log', 'Green tally flash finished: camera 4');
        assert.equal(await desk.locator('#log li.ping').count(), 2);
        assert.equal(await desk.locator('#log li.ping:visible').count(), 0);
        assert.equal(await desk.locator('#log li', { hasText: 'Hollyland connected' }).isVisible(), true);
        await finish(desk);
    });
});
