// The touch page and the two overlay pages in Chromium against the real
// program, running without a switcher (manual mode) and with one simulated unit.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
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

describe('touch page and overlays', () => {
    let program;
    let browser;
    let config;
    let unit;
    const open = (route, viewport) => openPage(browser, program.url + route, viewport);

    // Every page must have run without a console error; closing it ends its
    // event stream, so open pages do not pile up.
    const finish = async (page) => {
        assert.deepEqual(page.errors, [], `console errors on ${page.url()}`);
        await page.context().close();
    };

    // Saves page settings (which restarts the bridge) and sets a red tally.
    const apply = async (settings, red) => {
        await program.post('/api/save', { ...config, ...settings });
        await until(async () => (await program.get('/api/status')).running, 'the bridge to run again');
        if (red) await program.post('/api/manual/red', { cam: red });
    };

    before(async () => {
        [program, browser] = await Promise.all([startProgram(), launchBrowser()]);
        config = await loopbackConfig(null, { atem_enabled: false, input_last: 6, send_preview: true });
        assert.deepEqual(await program.post('/api/start', config), { ok: true });
        unit = await new Unit(config.videohub_port).connect();
    });

    after(async () => {
        if (unit) unit.close();
        if (browser) await browser.close();
        if (program) await program.stop();
    });

    test('the touch page sets red and green and shows them', async () => {
        const page = await open('/manual');
        await until(async () => (await page.locator('#cam-grid .cam').count()) === 6, 'six cameras');
        await page.click('[aria-label="Camera 4 red"]');
        await unit.sees(4, 0);
        await waitText(page, '#red-value', 'CAM 4');
        await page.click('[aria-label="Camera 2 green"]');
        await unit.sees(4, 2);
        await waitText(page, '#green-value', 'CAM 2');
        await waitText(page, '#st-mode', 'Manual');
        await screenshot(page, 'manual-page');
        await page.keyboard.press('Digit5');
        await unit.sees(5, 0);
        await page.keyboard.press('KeyO');
        await unit.sees(0, 0);
        await waitText(page, '#red-value', 'OFF');
        // Big enough to hit with a finger.
        const box = await page.locator('[aria-label="Camera 1 red"]').boundingBox();
        assert.ok(box.height >= 60, `button height ${box.height}`);
        await finish(page);
    });

    const overlayCases = [
        { overlay_font_size: 48, overlay_position: 'bottom', overlay_speed: 'fast' },
        { overlay_font_size: 18, overlay_position: 'middle', overlay_speed: 'very_slow' },
        { overlay_font_size: 64, overlay_position: 'top', overlay_speed: 'very_fast' },
    ];
    for (const c of overlayCases) {
        test(`the overlay shows the tally at ${c.overlay_font_size}px, ${c.overlay_position}, ${c.overlay_speed}`, async () => {
            await apply(c, 3);
            const page = await open('/overlay');
            await until(
                async () => (await page.$eval('#overlay', (el) => getComputedStyle(el).fontSize)) === `${c.overlay_font_size}px`,
                'the configured font size'
            );
            await waitText(page, '#ov-red', 'CAM 3');
            assert.equal(await page.getAttribute('#overlay', 'data-speed'), c.overlay_speed);
            const box = await page.locator('#overlay').boundingBox();
            const viewport = page.viewportSize();
            const where = {
                top: box.y,
                middle: Math.abs(box.y + box.height / 2 - viewport.height / 2),
                bottom: viewport.height - (box.y + box.height),
            }[c.overlay_position];
            assert.ok(where < 2, `${c.overlay_position}: ${JSON.stringify(box)}`);
            assert.equal(
                await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
                'rgba(0, 0, 0, 0)',
                'transparent'
            );
            // The ticker carries the tally changes, not the routine lines, and moves.
            await waitText(page, '#ticker-text', 'Manual red → camera 3');
            const ticker = await text(page, '#ticker-text');
            for (const routine of ['VideoHub server running', 'Hollyland connected', 'Configuration saved']) {
                assert.ok(!ticker.includes(routine), `no "${routine}" in the ticker: ${ticker}`);
            }
            const x1 = await page.$eval('#ticker-text', (el) => el.getBoundingClientRect().x);
            await page.waitForTimeout(400);
            const x2 = await page.$eval('#ticker-text', (el) => el.getBoundingClientRect().x);
            assert.ok(x2 < x1, `ticker moved left (${x1} → ${x2})`);
            await screenshot(page, `overlay-${c.overlay_position}-${c.overlay_font_size}`);
            await finish(page);
        });
    }

    const statsCases = [
        { stats_size: 'large', stats_position: 'bottom-right', px: 26 },
        { stats_size: 'small', stats_position: 'top-left', px: 14 },
        { stats_size: 'medium', stats_position: 'top-right', px: 18 },
    ];
    for (const c of statsCases) {
        test(`the statistics page draws ${c.stats_size} bars ${c.stats_position}`, async () => {
            await apply({ stats_size: c.stats_size, stats_position: c.stats_position }, 2);
            const page = await open('/stats');
            await until(
                async () => (await page.getAttribute('#stats', 'data-position')) === c.stats_position,
                'the configured position'
            );
            await page.waitForSelector('#stats-bars li[data-cam="2"].active');
            assert.match(await text(page, '#stats-bars'), /CAM 3/);
            assert.equal(await page.$eval('#stats', (el) => getComputedStyle(el).fontSize), `${c.px}px`);
            const box = await page.locator('#stats').boundingBox();
            const viewport = page.viewportSize();
            const [vertical, horizontal] = c.stats_position.split('-');
            const gapV = vertical === 'top' ? box.y : viewport.height - (box.y + box.height);
            const gapH = horizontal === 'left' ? box.x : viewport.width - (box.x + box.width);
            assert.ok(gapV < 40 && gapH < 40, `${c.stats_position}: ${JSON.stringify(box)}`);
            await screenshot(page, `stats-${c.stats_size}-${c.stats_position}`);
            await finish(page);
        });
    }

    const ROUTES = { desk: '/', manual: '/manual', overlay: '/overlay', stats: '/stats' };

    test('every page fits phone, tablet and desk without sideways scrolling', async () => {
        // A save changes only the keys it carries: the page settings go back
        // to their defaults by name.
        const pageDefaults = {
            overlay_font_size: 32,
            overlay_speed: 'normal',
            overlay_position: 'top',
            stats_size: 'medium',
            stats_position: 'top-left',
        };
        await apply(pageDefaults, 3);
        for (const [name, route] of Object.entries(ROUTES)) {
            const page = await open(route, VIEWPORTS[0]);
            await page.waitForSelector(name === 'stats' ? '#stats-bars li[data-cam]' : '[class~="live"]');
            for (const viewport of VIEWPORTS) {
                await page.setViewportSize(viewport);
                assert.deepEqual(await layoutFaults(page), [], `${name} at ${sizeName(viewport)}`);
                await screenshot(page, `${name}-${sizeName(viewport)}`);
            }
            await finish(page);
        }
    });

    test('the desk’s operating view fits a 1920x1080 screen, the configuration folded below', async () => {
        const page = await open('/', { width: 1920, height: 1080 });
        await waitText(page, '#red-value', 'CAM 3');
        assert.equal(await page.getAttribute('#config-section', 'open'), null, 'folded');
        for (const part of ['#tile-red', '#tile-green', '.status-panel', '#tally-panel', '#btn-flash-red', '#log-panel']) {
            const box = await page.locator(part).boundingBox();
            assert.ok(box && box.y >= 0 && box.y + box.height <= 1080, `${part} on the first screen: ${JSON.stringify(box)}`);
        }
        const log = await page.locator('#log').boundingBox();
        assert.ok(log.height >= 300, `the log has room: ${log.height}px`);
        assert.equal(await page.evaluate(() => window.scrollY), 0);
        await screenshot(page, 'desk-operating-view-1920x1080');
        await finish(page);
    });

    test('no serious or critical accessibility faults on any page', async () => {
        for (const [name, route] of Object.entries(ROUTES)) {
            const page = await open(route);
            await page.waitForSelector(name === 'stats' ? '#stats-bars li[data-cam]' : '[class~="live"]');
            if (name === 'desk') await page.click('#config-section > summary');
            assert.deepEqual(await accessibilityFaults(page), [], `axe-core on ${route}`);
            await finish(page);
        }
    });
});
