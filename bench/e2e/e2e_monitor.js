// The end-to-end bench's watch on a server process: once a second, its
// resident memory and CPU time from /proc and, for this product, each
// database's PassDuration, LastSuccessfulPoll, OverrunCount and ConnectionState (namespace 2,
// Objects/Diagnostics/Databases/<name>); one JSON line a second to --out.
// Its session, opened as soon as the endpoint answers (retrying for --wait
// seconds), is also the readiness check: it prints READY once connected.
//   node e2e_monitor.js --endpoint URL --pid PID --out FILE [--databases A,B] [--wait 600] [--clock-ticks 100]
"use strict";
const fs = require("fs");
const opcua = require("node-opcua");

const args = { endpoint: null, pid: 0, out: null, databases: "", wait: 600, "clock-ticks": 100 };
for (let i = 2; i < process.argv.length; i += 2) {
    const key = process.argv[i].replace(/^--/, ""), value = process.argv[i + 1];
    if (!(key in args) || value === undefined) throw new Error("bad argument " + process.argv[i]);
    args[key] = ["endpoint", "out", "databases"].includes(key) ? value : Number(value);
}
const databases = args.databases ? args.databases.split(",") : [];
const parts = ["PassDuration", "LastSuccessfulPoll", "OverrunCount", "ConnectionState"];
const nodes = databases.flatMap((db) => parts.map((part) =>
    ({ nodeId: `ns=2;s=Diagnostics/Databases/${db}/${part}`, attributeId: opcua.AttributeIds.Value })));

// utime + stime in ms, and VmRSS in kB, of the watched process.
function processFigures() {
    const stat = fs.readFileSync(`/proc/${args.pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");  // from field 3, "state", on
    const cpuMs = (Number(fields[11]) + Number(fields[12])) * 1000 / args["clock-ticks"];
    const rss = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${args.pid}/status`, "utf8"));
    return { cpuMs, rssKb: rss ? Number(rss[1]) : null };
}

async function connect() {
    const deadline = Date.now() + args.wait * 1000;
    for (;;) {
        const client = opcua.OPCUAClient.create({ applicationName: "OrvetE2EMonitor", endpointMustExist: false,
            securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None,
            requestedSessionTimeout: 120000, connectionStrategy: { maxRetry: 0 } });
        try {
            await client.connect(args.endpoint);
            return { client, session: await client.createSession() };
        } catch (e) {
            await client.disconnect().catch(() => {});
            fs.statSync(`/proc/${args.pid}`);  // throws once the server has gone
            if (Date.now() > deadline) throw new Error(`no answer from ${args.endpoint} in ${args.wait} s`);
            await new Promise((r) => setTimeout(r, 200));
        }
    }
}

(async () => {
    const { client, session } = await connect();
    console.log("READY");
    let sampling = false;
    const sample = async () => {
        if (sampling) return;  // a slow answer is not asked again on top of itself
        sampling = true;
        const line = { ms: Date.now(), ...processFigures(), databases: {} };
        if (nodes.length) {
            const values = await session.read(nodes);
            databases.forEach((db, d) => {
                const [pass, lastPoll, overruns, state] = values.slice(d * parts.length, (d + 1) * parts.length);
                const polled = lastPoll.value.value instanceof Date ? lastPoll.value.value.getTime() : null;
                line.databases[db] = { passMs: pass.value.value, lastPollMs: polled, overruns: overruns.value.value,
                                       state: state.value.value };
            });
        }
        line.answeredMs = Date.now();
        fs.appendFileSync(args.out, JSON.stringify(line) + "\n");
        sampling = false;
    };
    const timer = setInterval(() => sample().catch((e) => { sampling = false; console.error(String(e)); }), 1000);
    const end = async () => {
        clearInterval(timer);
        await session.close().catch(() => {});
        await client.disconnect().catch(() => {});
        process.exit(0);
    };
    process.on("SIGTERM", end);
    process.on("SIGINT", end);
})().catch((e) => { console.log("ERROR " + (e.message || e)); process.exit(2); });
