// Cameras on air through a keyer, on the pages of the real program: a
// switcher that keys camera 5 over camera 4 shows 4 as the red tile's camera
// (what the units show) with 5 named beside it on the desk and the overlay,
// and marks 5 as keyed in the camera grid of the desk and /manual.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
    Switcher,
    launchBrowser,
    loopbackConfig,
    openPage,
    startProgram,
    text,
    until,
    waitText,
} from './lib.mjs';

// One command block with the given payload bytes.
function block(name, bytes) {
    const b = Buffer.alloc(8 + bytes.length);
    b.writeUInt16BE(b.length, 0);
    b.write(name, 4, 'ascii');
    Buffer.from(bytes).copy(b, 8);
    return b;
}
const padded = (bytes, size) => [...bytes, ...new Array(Math.max(0, size - bytes.length)).fill(0)];

describe('cameras on air through a keyer', () => {
    let program;
    let switcher;
    let browser;
    const pages = {};

    before(async () => {
        [program, switcher, browser] = await Promise.all([startProgram(), new Switcher().listen(), launchBrowser()]);
        const config = await loopbackConfig(switcher, { send_preview: true, input_last: 8 });
        assert.deepEqual(await program.post('/api/start', config), { ok: true });
        await switcher.connected();
        // One M/E with one keyer and one DSK; a pattern key whose fill is camera 5.
        switcher.send(
            Buffer.concat([
                block('_top', padded([1, 10, 1], 20)),
                block('_MeC', [0, 1, 0, 0]),
                block('KeBP', padded([0, 0, 2, 0, 0, 0, 0, 5, 0, 0], 20)),
            ])
        );
        switcher.cut(0, 4, 3);
        pages.desk = await openPage(browser, `${program.url}/`, { width: 1920, height: 1080 });
        pages.manual = await openPage(browser, `${program.url}/manual`);
        pages.overlay = await openPage(browser, `${program.url}/overlay`);
    });

    after(async () => {
        if (browser) await browser.close();
        if (switcher) switcher.close();
        if (program) await program.stop();
    });

    test('the keyed camera joins the set on every page, the bus camera stays the red', async () => {
        const { desk, manual, overlay } = pages;
        await waitText(desk, '#red-value', 'CAM 4');
        assert.equal(await desk.isHidden('#red-also'), true);

        switcher.send(block('KeOn', [0, 0, 1, 0]));
        await until(async () => JSON.stringify((await program.get('/api/status')).on_air) === '[4,5]', 'on_air [4,5]');
        const status = await program.get('/api/status');
        assert.equal(status.program, 4, 'the units keep the program bus');
        // Not in the next transition: the key stays on the preview output too.
        assert.deepEqual(status.on_preview, [3, 5]);

        await waitText(desk, '#red-also', '+ CAM 5 (key/transition)');
        assert.equal(await text(desk, '#red-value'), 'CAM 4');
        await waitText(desk, '#green-also', '+ CAM 5 (key/transition)');
        await waitText(overlay, '#ov-red-also', '+ CAM 5 (key/transition)');
        assert.equal(await text(overlay, '#ov-red'), 'CAM 4');
        for (const page of [desk, manual]) {
            await until(
                async () => /keyed-red/.test((await page.getAttribute('#cam-grid [data-cam="5"]', 'class')) || ''),
                'camera 5 marked as keyed'
            );
            const five = (await page.getAttribute('#cam-grid [data-cam="5"]', 'class')) || '';
            assert.match(five, /is-red/);
            assert.equal(await page.getAttribute('#cam-grid [data-cam="5"] [data-action=red]', 'aria-pressed'), 'false');
            assert.equal(await page.getAttribute('#cam-grid [data-cam="4"] [data-action=red]', 'aria-pressed'), 'true');
        }

        // Manual red replaces the switcher's whole set.
        await program.post('/api/manual/red', { cam: 2 });
        await waitText(desk, '#red-value', 'CAM 2');
        await until(async () => await desk.isHidden('#red-also'), 'the keyed camera to leave the red tile');
        await program.post('/api/manual/auto', {});

        switcher.send(block('KeOn', [0, 0, 0, 0]));
        await until(async () => await desk.isHidden('#red-also'), 'the key to come off');
        await until(async () => await overlay.isHidden('#ov-red-also'), 'the overlay to drop the key');
        assert.doesNotMatch((await manual.getAttribute('#cam-grid [data-cam="5"]', 'class')) || '', /is-red/);
    });
});
