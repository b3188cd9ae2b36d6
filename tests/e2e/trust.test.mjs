// What the desk, the touch page and the overlay show when the tally is not
// live (the switcher link lost, the bridge stopped, the program killed) and
// in manual mode, against the real program, a simulated switcher and a unit;
// each state at phone, tablet and desk size, with screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
    Switcher,
    Unit,
    VIEWPORTS,
    accessibilityFaults,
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

// Where each page shows the red tally, and its banner. The airtime overlay
// shows no tally colour: it is live while it is not marked stale.
const RED = { desk: '#tile-red', manual: '#tile-red', overlay: '#ov-red-box', stats: '#stats' };

// The frame of a camera whose tally is not live.
const GREY_FRAME = 'rgb(138, 147, 163)';

describe('tally shown as live only while it is', () => {
    let program;
    let switcher;
    let browser;
    let config;
    let unit;
    const pages = {};
    const classes = async (page, selector) => (await page.getAttribute(selector, 'class')) || '';

    // Every page in the given state at every size: the check, then no layout
    // fault, then a screenshot for review.
    const everySize = async (state, check) => {
        for (const viewport of VIEWPORTS) {
            for (const [name, page] of Object.entries(pages)) {
                await page.setViewportSize(viewport);
                await check(name, page);
                assert.deepEqual(await layoutFaults(page), [], `${name} ${state} at ${sizeName(viewport)}`);
                await screenshot(page, `${name}-${state}-${sizeName(viewport)}`);
            }
        }
    };

    const allShow = async (state, { live, banner }) => {
        for (const [name, page] of Object.entries(pages)) {
            if (banner) await waitText(page, '#stale-banner', banner, 12000);
            else await page.waitForSelector('#stale-banner', { state: 'hidden', timeout: 12000 });
            const mark = name === 'stats' ? /\bstale\b/ : /\blive\b/;
            await until(
                async () => mark.test(await classes(page, RED[name])) === (name === 'stats' ? !live : live),
                `${name}: red tally ${live ? 'live' : 'not live'} when ${state}`,
                8000
            );
            assert.equal(/\bstale\b/.test(await classes(page, RED[name])), !live, `${name} ${state}`);
        }
        // The camera grids' frames: red and green only while live.
        for (const name of ['desk', 'manual']) {
            const frame = await pages[name].$eval('#cam-grid .cam.is-red', (el) => ({
                colour: getComputedStyle(el).borderTopColor,
                pressed: el.querySelector('[data-action=red]').getAttribute('aria-pressed'),
            }));
            assert.equal(frame.colour === GREY_FRAME, !live, `${name} grid frame ${frame.colour} when ${state}`);
            assert.equal(frame.pressed, String(live), `${name} grid button pressed when ${state}`);
        }
        // No camera is on air in the airtime figures while the tally is not live.
        if (!live) {
            assert.equal(await pages.stats.locator('#stats-bars li.active').count(), 0, `stats ${state}`);
            await until(async () => !/on air/.test(await text(pages.desk, '#stats-body')), `no desk row on air when ${state}`);
        }
    };

    before(async () => {
        [program, switcher, browser] = await Promise.all([startProgram(), new Switcher().listen(), launchBrowser()]);
        config = await loopbackConfig(switcher, { send_preview: true, input_last: 8 });
        assert.deepEqual(await program.post('/api/start', config), { ok: true });
        await switcher.connected();
        unit = await new Unit(config.videohub_port).connect();
        pages.desk = await openPage(browser, `${program.url}/`);
        pages.manual = await openPage(browser, `${program.url}/manual`);
        pages.overlay = await openPage(browser, `${program.url}/overlay`);
        pages.stats = await openPage(browser, `${program.url}/stats`);
    });

    after(async () => {
        if (unit) unit.close();
        if (browser) await browser.close();
        if (switcher) switcher.close();
        if (program) await program.stop();
    });

    test('switcher tally is red and green while the link is up', async () => {
        switcher.cut(0, 3, 4);
        await unit.sees(3, 4);
        await allShow('live', { live: true });
        await everySize('live', async (name, page) => {
            if (name === 'desk' || name === 'manual') {
                assert.equal(await text(page, '#red-value'), 'CAM 3');
                assert.match(await classes(page, '#tile-green'), /\blive\b/);
            }
        });
        assert.match(await text(pages.manual, '#st-atem'), /Switcher connected/);
    });

    test('manual mode is marked from a distance', async () => {
        await program.post('/api/manual/red', { cam: 5 });
        await unit.sees(5, 0);
        await waitText(pages.desk, '#red-value', 'CAM 5');
        await everySize('manual', async (name, page) => {
            if (name === 'overlay') {
                assert.equal(await page.isVisible('#ov-manual'), true);
                return;
            }
            if (name === 'stats') return; // airtime only: no tally, no mode
            assert.equal(await page.isVisible('#manual-bar'), true);
            assert.equal(await text(page, '#manual-bar'), 'MANUAL – press A for automatic');
            assert.match(await classes(page, '#tile-red'), /\bmanual\b/);
            // A frame that differs from the automatic tile's at a glance.
            const border = await page.$eval('#tile-red', (el) => getComputedStyle(el).borderTopStyle);
            assert.equal(border, 'dashed');
        });
        // The striped bar and frames keep their text readable for everyone.
        for (const [name, page] of Object.entries(pages)) {
            assert.deepEqual(await accessibilityFaults(page), [], `axe-core on ${name} in manual mode`);
        }
        await pages.manual.keyboard.press('KeyA');
        await unit.sees(3, 4);
        await pages.desk.waitForSelector('#manual-bar', { state: 'hidden' });
        assert.doesNotMatch(await classes(pages.desk, '#tile-red'), /\bmanual\b/);
    });

    test('a lost switcher link greys the tally on every page', async () => {
        switcher.silence();
        await allShow('switcher lost', { live: false, banner: /^Switcher link lost: no data since \d\d:\d\d:\d\d/ });
        assert.match(await text(pages.desk, '#stale-banner'), / – the tally shown is not live$/);
        assert.match(await text(pages.manual, '#st-atem'), /Switcher not connected/);
        await everySize('switcher-lost', async (name, page) => {
            if (name === 'desk' || name === 'manual') assert.equal(await text(page, '#red-note'), 'NOT LIVE');
        });
        switcher.resume();
        await allShow('switcher back', { live: true });
    });

    test('a stopped bridge greys the tally on every page', async () => {
        await program.post('/api/stop');
        await allShow('stopped', { live: false, banner: /^Bridge stopped since \d\d:\d\d:\d\d/ });
        assert.match(await text(pages.manual, '#st-running'), /Bridge stopped/);
        await everySize('stopped', async () => {});
        for (const [name, page] of Object.entries(pages)) {
            assert.deepEqual(await accessibilityFaults(page), [], `axe-core on ${name} while stopped`);
        }
    });

    test('no console errors while the program ran', () => {
        for (const [name, page] of Object.entries(pages)) assert.deepEqual(page.errors, [], name);
    });

    test('a killed program greys the tally on every page', async () => {
        const greetings = switcher.handshakes;
        assert.deepEqual(await program.post('/api/start', config), { ok: true });
        await until(() => switcher.handshakes > greetings, 'the restarted bridge to greet the switcher');
        switcher.cut(0, 2, 6);
        await allShow('restarted', { live: true });
        await program.kill();
        await allShow('killed', { live: false, banner: /^Connection to Lumivex lost since \d\d:\d\d:\d\d/ });
        await everySize('killed', async () => {});
    });
});
