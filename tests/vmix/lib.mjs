// Shared fixtures of the tests against node-vmix and vmix-js-utils, the vMix
// client libraries that tally tools use: the real lumivex-vmix-sim and
// Lumivex binaries, node-vmix's TCP connection, and a Hollyland unit that
// reads Lumivex's Videohub dumps. Everything on 127.0.0.1.
import path from 'node:path';
import { ConnectionTCP } from 'node-vmix';
import {
    end,
    freeTcpPort,
    repoRoot,
    startBridge as startSwitcherBridge,
    until,
    watched,
} from '../atem/lib.mjs';

// The program, the units and the waiting are the switcher tests' own.
export { freeTcpPort, sleep, startProgram, Unit, until } from '../atem/lib.mjs';

const buildDir = process.env.LUMIVEX_BUILD_DIR || path.join(repoRoot, 'build');
const SIM = path.join(buildDir, 'lumivex-vmix-sim');

// lumivex-vmix-sim on a free port.
export async function startSim(args = []) {
    const port = await freeTcpPort();
    const proc = watched(SIM, ['--port', String(port), ...args], process.env);
    const sim = {
        port,
        output: () => proc.text,
        type(line) {
            proc.child.stdin.write(line + '\n');
        },
        async waitFor(text, timeoutMs = 8000) {
            await until(
                () => {
                    if (proc.ended && !proc.text.includes(text))
                        throw new Error(`the simulator ended:\n${proc.text}`);
                    return proc.text.includes(text);
                },
                () => `"${text}" from the simulator; it printed:\n${proc.text.slice(-3000)}`,
                timeoutMs
            );
        },
        stop: () => end(proc),
    };
    await sim.waitFor(`listening on 127.0.0.1:${port}`);
    return sim;
}

// node-vmix's TCP connection, connected, with every tally string, XML
// document and other message it hands out kept in order.
export async function connectVmix(port) {
    const connection = new ConnectionTCP('127.0.0.1', { port, autoReconnect: false });
    const seen = { tally: [], xml: [], version: [], data: [] };
    connection.on('tally', (t) => seen.tally.push(t));
    connection.on('xml', (x) => seen.xml.push(x));
    connection.on('version', (v) => seen.version.push(v));
    connection.on('data', (d) => seen.data.push(d));
    await until(() => connection.connected(), 'node-vmix to connect');
    connection.seen = seen;
    return connection;
}

// Starts the bridge with vMix on `vmixPort` as its source and every address
// on 127.0.0.1, serving units on `hubPort`.
export function startBridge(program, vmixPort, hubPort, more = {}) {
    return startSwitcherBridge(program, vmixPort, hubPort, {
        tally_source: 'vmix',
        vmix_ip: '127.0.0.1',
        vmix_port: vmixPort,
        ...more,
    });
}
