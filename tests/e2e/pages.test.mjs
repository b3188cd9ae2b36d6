// The touch page and the two overlay pages in Chromium against the real
// program, running without a switcher (manual mode) and with one simulated unit.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
    Unit,
    launchBrowser,
    loopbackConfig,
    openPage,
    screenshot,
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
            // The ticker carries recent log lines and moves.
            await waitText(page, '#ticker-text', 'Manual red → camera 3');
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

    test('the layout holds from 1280x720 to full HD', async () => {
        for (const viewport of [
            { width: 1280, height: 720 },
            { width: 1920, height: 1080 },
        ]) {
            const page = await open('/', viewport);
            await waitText(page, '#version', '8.10.9');
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.ok(overflow <= 0, `no sideways scrolling at ${viewport.width}px (${overflow}px too wide)`);
            const tile = await page.locator('#tile-red').boundingBox();
            assert.ok(tile.y + tile.height <= viewport.height, 'the tally tiles are visible without scrolling');
            await screenshot(page, `desk-${viewport.width}x${viewport.height}`);
            await finish(page);
        }
    });
});
