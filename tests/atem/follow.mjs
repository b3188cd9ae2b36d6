// atem-connection's view of a switcher, for the benchmarks: connects to
// 127.0.0.1:PORT and prints "ready" once through the initial state, then one
// line per change of M/E 1's buses, "<ns> <program> <preview>", where ns is
// process.hrtime (CLOCK_MONOTONIC, the clock of C++'s steady_clock on Linux).
// Ends when its standard input closes.
import { Atem } from 'atem-connection';

const port = Number(process.argv[2]);
const atem = new Atem({ disableMultithreaded: true });
let last = '';
const show = (state) => {
    const me = state?.video?.mixEffects?.[0];
    if (!me) return;
    const line = `${me.programInput} ${me.previewInput}`;
    if (line === last) return;
    last = line;
    process.stdout.write(`${process.hrtime.bigint()} ${line}\n`);
};
atem.on('connected', () => {
    show(atem.state);
    process.stdout.write('ready\n');
});
atem.on('stateChanged', show);
atem.on('disconnected', () => process.stdout.write('disconnected\n'));
process.stdin.on('end', () => atem.destroy().finally(() => process.exit(0)));
process.stdin.resume();
await atem.connect('127.0.0.1', port);
