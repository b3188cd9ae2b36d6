// The README's picture of the control desk, taken as a newcomer sees the desk
// in the README's walk: the real program, the simulated switcher
// (lumivex-atem-sim, which names its inputs "Camera 1" and on) and one unit
// monitor (lumivex-unit-monitor), a few cuts typed into the simulator. The
// picture lands in build/screenshots/control-desk.png; with UPDATE_DOCS=1 it
// also replaces docs/control-desk.png, the file the README shows.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
    freeTcpPort,
    freeUdpPort,
    launchBrowser,
    loopbackConfig,
    openPage,
    repoRoot,
    screenshot,
    startProgram,
    until,
    waitText,
} from './lib.mjs';

const BUILD = path.dirname(process.env.LUMIVEX_BINARY || path.join(repoRoot, 'build', 'lumivex'));

// A user tool as a child, its output collected; ended by kill().
function startTool(name, args) {
    const child = spawn(path.join(BUILD, name), args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const tool = { child, output: '' };
    child.stdout.on('data', (d) => (tool.output += d));
    child.stderr.on('data', (d) => (tool.output += d));
    tool.type = (line) => child.stdin.write(`${line}\n`);
    tool.kill = () => child.kill('SIGKILL');
    return tool;
}

describe('the README picture of the control desk', () => {
    let program;
    let browser;
    let switcher;
    let monitor;

    before(async () => {
        [program, browser] = await Promise.all([startProgram(), launchBrowser()]);
    });

    after(async () => {
        if (monitor) monitor.kill();
        if (switcher) switcher.kill();
        if (browser) await browser.close();
        if (program) await program.stop();
    });

    test('the desk with the simulator and one unit, as the README walk leaves it', async () => {
        const switcherPort = await freeUdpPort();
        const videohubPort = await freeTcpPort();
        switcher = startTool('lumivex-atem-sim', ['--port', String(switcherPort), '--quiet']);
        await until(() => switcher.output.includes(String(switcherPort)), 'the simulator to listen');
        const config = await loopbackConfig(null, {
            atem_port: switcherPort,
            videohub_port: videohubPort,
            udp_control_port: await freeUdpPort(),
            send_preview: true,
            input_last: 8,
        });
        assert.deepEqual(await program.post('/api/start', config), { ok: true });
        monitor = startTool('lumivex-unit-monitor', ['--port', String(videohubPort), '--ping', '1']);

        const page = await openPage(browser, program.url, { width: 1920, height: 1080 });
        await waitText(page, '#st-atem', 'Connected', 10000);
        await until(() => monitor.output.includes('dump:'), 'the monitor to get its first dump', 10000);
        // A short show: some airtime for three cameras, then 3 on air and 4 cued.
        for (const [pgm, pvw] of [
            [2, 3],
            [1, 2],
            [3, 4],
        ]) {
            switcher.type(`pgm ${pgm}`);
            switcher.type(`pvw ${pvw}`);
            await waitText(page, '#red-value', `${pgm} · Camera ${pgm}`);
            await page.waitForTimeout(1200);
        }
        await waitText(page, '#green-value', '4 · Camera 4');
        await waitText(page, '#stats-body', '3 · Camera 3 ● on air');
        await waitText(page, '#units-body', '127.0.0.1:');
        await until(async () => /\d+ s ago/.test(await page.textContent('#units-body')), 'the unit to ping');
        assert.equal(await page.isVisible('#stale-banner'), false);
        await page.evaluate(() => window.scrollTo(0, 0));
        const shot = await screenshot(page, 'control-desk');
        if (process.env.UPDATE_DOCS) {
            fs.mkdirSync(path.join(repoRoot, 'docs'), { recursive: true });
            fs.copyFileSync(shot, path.join(repoRoot, 'docs', 'control-desk.png'));
        }
        assert.deepEqual(page.errors, []);
    });
});
