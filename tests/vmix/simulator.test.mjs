// lumivex-vmix-sim against node-vmix and vmix-js-utils, the vMix client
// libraries that tally tools use: they connect to it, read its tally and its
// XML as they read vMix's, and cut and set preview with its functions. Then
// Lumivex follows the simulator while node-vmix drives it, and the units and
// /api/status show what vMix's own clients see.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { TcpTally, XmlApi } from 'vmix-js-utils';
import { Unit, connectVmix, freeTcpPort, startBridge, startProgram, startSim, until } from './lib.mjs';

let sim;
before(async () => {
    sim = await startSim(['--inputs', '6']);
});
after(async () => {
    await sim?.stop();
});

// What vmix-js-utils reads from an XML document: every input's number and
// title, and the numbers on program and preview.
function readXml(xml) {
    const doc = XmlApi.DataParser.parse(xml);
    const inputs = XmlApi.Inputs.map(XmlApi.Inputs.extractInputsFromXML(doc));
    return {
        inputs: inputs.map((i) => ({ number: i.number, title: i.title })),
        program: XmlApi.Inputs.extractProgramInputNumber(doc),
        preview: XmlApi.Inputs.extractPreviewInputNumber(doc),
        version: new XmlApi.GeneralState(doc).softwareVersion(),
    };
}

test('the libraries read the tally and the XML, and cut with functions', async () => {
    const vmix = await connectVmix(sim.port);
    try {
        await until(() => vmix.seen.version.length > 0, 'the version on connecting');
        assert.equal(vmix.seen.version[0], '27.0.0.49');

        await vmix.send('SUBSCRIBE TALLY');
        await vmix.send('TALLY');
        await until(() => vmix.seen.tally.length > 0, 'a tally string');
        assert.deepEqual(TcpTally.extractSummary(vmix.seen.tally[0]), {
            program: [1],
            preview: [2],
            numberOfInputs: 6,
        });

        await vmix.send('XML');
        await until(() => vmix.seen.xml.length > 0, 'an XML document');
        const state = readXml(vmix.seen.xml[0]);
        assert.deepEqual(state.inputs, [1, 2, 3, 4, 5, 6].map((n) => ({ number: n, title: `Camera ${n}` })));
        assert.equal(state.program, 1);
        assert.equal(state.preview, 2);
        assert.equal(state.version, '27.0.0.49');

        // Functions as node-vmix writes them; each change reaches the subscriber.
        await vmix.send({ Function: 'PreviewInput', Input: 4 });
        await vmix.send({ Function: 'Cut' });
        await until(
            () => vmix.seen.tally.some((t) => TcpTally.extractSummary(t).program[0] === 4),
            () => `input 4 on program: ${JSON.stringify(vmix.seen.tally)}`
        );
        assert.deepEqual(TcpTally.extractSummary(vmix.seen.tally.at(-1)).preview, [1]);
        await vmix.send({ Function: 'CutDirect', Input: 'Camera 6' }); // by title
        await until(() => TcpTally.extractSummary(vmix.seen.tally.at(-1)).program[0] === 6, 'a cut by title');
        assert.ok(vmix.seen.data.includes('FUNCTION OK Completed'), JSON.stringify(vmix.seen.data));

        // A typed cut in the simulator reaches the library too.
        sim.type('pvw 2');
        await until(() => TcpTally.extractSummary(vmix.seen.tally.at(-1)).preview[0] === 2, 'a typed preview');
        sim.type('name 2 Pulpit & "Choir"');
        // The console and the TCP API are read apart: ask once the rename is done.
        await sim.waitFor('input 2 is now');
        await vmix.send('XML');
        await until(() => vmix.seen.xml.length > 1, 'a second XML document');
        assert.equal(readXml(vmix.seen.xml[1]).inputs[1].title, 'Pulpit & "Choir"');
    } finally {
        vmix.shutdown();
    }
});

test('Lumivex follows the simulator as node-vmix drives it', async () => {
    const program = await startProgram();
    const vmix = await connectVmix(sim.port);
    try {
        const hubPort = await freeTcpPort();
        await startBridge(program, sim.port, hubPort, { send_preview: true });
        const unit = await new Unit(hubPort).connect();

        await vmix.send({ Function: 'PreviewInput', Input: 3 });
        await vmix.send({ Function: 'CutDirect', Input: 5 });
        await until(
            () => unit.last.program === 5 && unit.last.preview === 3,
            () => `the unit to show 5 and 3: ${JSON.stringify(unit.routings.slice(-3))}`
        );
        const status = await program.get('/api/status');
        assert.equal(status.program, 5);
        assert.equal(status.atem_connected, true);

        // The names Lumivex shows are the titles vmix-js-utils reads.
        await vmix.send('XML');
        await until(() => vmix.seen.xml.length > 0, 'an XML document');
        const titles = Object.fromEntries(readXml(vmix.seen.xml.at(-1)).inputs.map((i) => [String(i.number), i.title]));
        await until(async () => {
            const names = (await program.get('/api/status')).camera_names;
            return Object.keys(titles).every((n) => names[n]?.long === titles[n]);
        }, 'the names of every input');
        unit.close();
    } finally {
        vmix.shutdown();
        await program.stop();
    }
});
