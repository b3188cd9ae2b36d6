// The studio side of the phone test, run inside the studio's network
// namespace: Lumivex with phone tally on the studio address, fed by a
// simulated switcher, driven by the test through one JSON line per command on
// standard input and one answer per line on standard output.
import readline from 'node:readline';
import { loopbackConfig, startProgram, Switcher } from './lib.mjs';

const reply = (record) => process.stdout.write(`${JSON.stringify(record)}\n`);
const [program, switcher] = await Promise.all([startProgram(), new Switcher().listen()]);
switcher.name({ 3: ['Kran links', 'KRN'], 4: ['Bühne', 'BHN'] });
const config = await loopbackConfig(switcher, {
    send_preview: true,
    input_last: 8,
    phone_enabled: true,
    phone_ip: process.env.PHONE_IP,
    phone_port: Number(process.env.PHONE_PORT),
});
const started = await program.post('/api/start', config);
await switcher.connected();
reply({ ready: true, started, desk: program.url });

const ops = {
    cut: ({ program: p, preview }) => switcher.cut(0, p, preview),
    silence: () => switcher.silence(),
    resume: async () => {
        switcher.resume();
        await switcher.connected(); // the bridge greets it again
    },
    get: ({ route }) => program.get(route),
    post: ({ route, body }) => program.post(route, body),
    quit: async () => {
        await program.stop();
        switcher.close();
        setTimeout(() => process.exit(0), 50);
    },
};

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    const command = JSON.parse(line);
    try {
        reply({ id: command.id, ok: true, out: (await ops[command.op](command)) ?? null });
    } catch (err) {
        reply({ id: command.id, ok: false, error: err.message });
    }
});
