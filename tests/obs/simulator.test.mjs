// lumivex-obs-sim against obs-websocket-js, the OBS client library that tally
// tools use: it connects with and without a password, is refused a wrong one
// with OBS's code, reads scenes, items and groups, changes them, and receives
// the events of changes typed at the simulator's console. Then Lumivex
// follows the simulator while obs-websocket-js drives it, and the units and
// /api/status show what OBS's own clients see.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
// The package's default speaks MessagePack (what Node tools get); its JSON
// build is what browsers get and what Lumivex speaks.
import OBSWebSocket, { EventSubscription } from 'obs-websocket-js';
import OBSWebSocketJson from 'obs-websocket-js/json';
import { Unit, freeTcpPort, startBridge, startProgram, until } from '../atem/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.LUMIVEX_BUILD_DIR || path.resolve(here, '../../build');
const SIM = path.join(buildDir, 'lumivex-obs-sim');
const CAMERAS = ['Camera 1', 'Camera 2', 'Camera 3', 'Camera 4'];

// lumivex-obs-sim on a free port; its console and output.
async function startObsSim(args = []) {
    if (!fs.existsSync(SIM)) throw new Error(`not built: ${SIM}`);
    const port = await freeTcpPort();
    const child = spawn(SIM, ['--port', String(port), ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let text = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (text += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (text += d));
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const sim = {
        port,
        url: `ws://127.0.0.1:${port}`,
        output: () => text,
        type: (line) => child.stdin.write(line + '\n'),
        waitFor: (what) => until(() => text.includes(what), () => `"${what}" in:\n${text}`),
        async stop() {
            child.kill('SIGTERM');
            await exited;
        },
    };
    await sim.waitFor(`listening on 127.0.0.1:${port}`);
    return sim;
}

// Every event obs-websocket-js hands out, in order.
function record(obs) {
    const seen = [];
    for (const name of [
        'CurrentProgramSceneChanged',
        'CurrentPreviewSceneChanged',
        'StudioModeStateChanged',
        'SceneItemEnableStateChanged',
    ])
        obs.on(name, (data) => seen.push({ name, ...data }));
    return seen;
}

test('obs-websocket-js connects, reads the show and changes it; events reach it', async () => {
    const sim = await startObsSim();
    const obs = new OBSWebSocket();
    try {
        const hello = await obs.connect(sim.url, undefined, {
            eventSubscriptions: EventSubscription.All,
        });
        assert.equal(hello.obsWebSocketVersion, '5.5.2');
        assert.equal(hello.negotiatedRpcVersion, 1);
        const seen = record(obs);

        const list = await obs.call('GetSceneList');
        assert.equal(list.currentProgramSceneName, 'Wide');
        assert.equal(list.currentPreviewSceneName, 'Close-up');
        assert.deepEqual(
            list.scenes.map((s) => s.sceneName),
            ['Wide', 'Close-up', 'Two-shot', 'Picture in picture', 'Slides']
        );
        const { sceneItems } = await obs.call('GetSceneItemList', { sceneName: 'Picture in picture' });
        assert.deepEqual(
            sceneItems.map((i) => [i.sourceName, i.sourceType, i.isGroup, i.sceneItemEnabled]),
            [
                ['Wide', 'OBS_SOURCE_TYPE_SCENE', false, true],
                ['Guests', 'OBS_SOURCE_TYPE_SCENE', true, true],
            ]
        );
        const group = await obs.call('GetGroupSceneItemList', { sceneName: 'Guests' });
        assert.deepEqual(
            group.sceneItems.map((i) => [i.sourceName, i.sceneItemEnabled]),
            [
                ['Camera 4', true],
                ['Camera 3', false],
            ]
        );
        assert.equal((await obs.call('GetCurrentProgramScene')).currentProgramSceneName, 'Wide');
        assert.equal((await obs.call('GetStudioModeEnabled')).studioModeEnabled, true);

        // Requests change the show, and the events come back to the client.
        await obs.call('SetCurrentPreviewScene', { sceneName: 'Two-shot' });
        await obs.call('TriggerStudioModeTransition');
        assert.equal((await obs.call('GetCurrentProgramScene')).currentProgramSceneName, 'Two-shot');
        const { sceneItemId } = await obs.call('GetSceneItemId', { sceneName: 'Close-up', sourceName: 'Camera 4' });
        await obs.call('SetSceneItemEnabled', { sceneName: 'Close-up', sceneItemId, sceneItemEnabled: true });
        assert.equal((await obs.call('GetSceneItemEnabled', { sceneName: 'Close-up', sceneItemId })).sceneItemEnabled, true);
        await assert.rejects(obs.call('GetSceneItemList', { sceneName: 'Nowhere' }), (e) => e.code === 600);
        await assert.rejects(obs.call('NoSuchRequest'), (e) => e.code === 204);

        // Changes typed at the console.
        sim.type('pgm Slides');
        sim.type('toggle Two-shot Camera 3');
        sim.type('studio off');
        await until(() => seen.some((e) => e.name === 'StudioModeStateChanged'), () => JSON.stringify(seen));
        assert.deepEqual(
            seen.filter((e) => e.name !== 'CurrentPreviewSceneChanged').map((e) => [e.name, e.sceneName ?? e.studioModeEnabled, e.sceneItemEnabled]),
            [
                ['CurrentProgramSceneChanged', 'Two-shot', undefined],
                ['SceneItemEnableStateChanged', 'Close-up', true],
                ['CurrentProgramSceneChanged', 'Slides', undefined],
                ['SceneItemEnableStateChanged', 'Two-shot', false],
                ['StudioModeStateChanged', false, undefined],
            ]
        );
        // Without studio mode there is no preview scene: OBS's own error.
        await assert.rejects(obs.call('GetCurrentPreviewScene'), (e) => e.code === 506);
    } finally {
        await obs.disconnect();
        await sim.stop();
    }
});

test('a password: the right one connects, a wrong one is closed with 4009', async () => {
    const sim = await startObsSim(['--password', 'tally-pw']);
    try {
        for (const Client of [OBSWebSocket, OBSWebSocketJson]) {
            const ok = new Client();
            const hello = await ok.connect(sim.url, 'tally-pw');
            assert.equal(hello.negotiatedRpcVersion, 1);
            assert.equal((await ok.call('GetCurrentProgramScene')).currentProgramSceneName, 'Wide');
            await ok.disconnect();
        }

        const wrong = new OBSWebSocket();
        let closed;
        wrong.on('ConnectionClosed', (e) => (closed = e));
        await assert.rejects(wrong.connect(sim.url, 'nope'), (e) => e.code === 4009);
        await until(() => closed, 'the close');
        assert.equal(closed.code, 4009);
    } finally {
        await sim.stop();
    }
});

test('Lumivex follows the simulator while obs-websocket-js drives it', async () => {
    const sim = await startObsSim(['--password', 'tally-pw']);
    const program = await startProgram();
    const obs = new OBSWebSocket();
    try {
        const hubPort = await freeTcpPort();
        await startBridge(program, 9, hubPort, {
            atem_enabled: false,
            send_preview: true,
            tally_source: 'obs',
            obs_ip: '127.0.0.1',
            obs_port: sim.port,
            obs_password: 'tally-pw',
            obs_cameras: CAMERAS,
        });
        const config = (await program.get('/api/config')).config;
        assert.equal(config.obs_password_set, true);
        assert.equal('obs_password' in config, false);
        const unit = await new Unit(hubPort).connect();
        const shows = (pgm, pvw, onAir, onPreview) =>
            until(
                async () => {
                    const s = await program.get('/api/status');
                    return (
                        unit.last.program === pgm &&
                        unit.last.preview === pvw &&
                        JSON.stringify(s.on_air) === JSON.stringify(onAir) &&
                        JSON.stringify(s.on_preview) === JSON.stringify(onPreview)
                    );
                },
                async () => `${pgm}/${pvw}: unit ${JSON.stringify(unit.last)}, status ${JSON.stringify(await program.get('/api/status'))}`
            );
        await shows(1, 2, [1], [2]);

        await obs.connect(sim.url, 'tally-pw');
        await obs.call('SetCurrentPreviewScene', { sceneName: 'Picture in picture' });
        await shows(1, 1, [1], [1, 4]);
        await obs.call('TriggerStudioModeTransition');
        await shows(1, 1, [1, 4], [1]);
        await obs.call('SetCurrentProgramScene', { sceneName: 'Two-shot' });
        const { sceneItemId } = await obs.call('GetSceneItemId', { sceneName: 'Two-shot', sourceName: 'Camera 2' });
        await obs.call('SetSceneItemEnabled', { sceneName: 'Two-shot', sceneItemId, sceneItemEnabled: false });
        await shows(3, 1, [3], [1]);
        await obs.call('SetStudioModeEnabled', { studioModeEnabled: false });
        await shows(3, 0, [3], []);
    } finally {
        await obs.disconnect();
        await program.stop();
        await sim.stop();
    }
});
