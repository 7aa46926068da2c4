// One benchmark client, the same against either server:
//   node bench_client.js --endpoint URL --seconds S [--phases read,notify,connect]
//        [--sampling MS] [--connects N] [security arguments, see bench_security.js]
// Browses the variables under Objects (namespace 1, up to 1,000), then measures
//  - read: values per second of Read requests of all of them at once;
//  - notify: the data changes per second of a subscription on all of them
//    (sampling --sampling ms, publishing 50 ms, a queue for every sample of an
//    interval) and their latency, arrival time minus source timestamp;
//  - connect: milliseconds to open a secure channel (client.connect) and to
//    create and activate a session, each of --connects fresh clients after
//    one to warm up.
// Prints one JSON line.
"use strict";
const opcua = require("node-opcua");
const { clientSecurity } = require("./bench_security");

const args = { endpoint: "opc.tcp://127.0.0.1:4840", seconds: 5, phases: "read,notify", sampling: 100, connects: 5 };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
args.seconds = Number(args.seconds);
args.sampling = Number(args.sampling);
args.connects = Number(args.connects);
const phases = new Set(args.phases.split(","));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

async function variablesUnder(session, nodeId, out, depth = 0) {
    if (depth > 5 || out.length >= 1000) return;
    let result = await session.browse({ nodeId, referenceTypeId: "HierarchicalReferences", includeSubtypes: true,
                                        browseDirection: opcua.BrowseDirection.Forward, resultMask: 63 });
    let refs = result.references || [];
    while (result.continuationPoint && result.continuationPoint.length) {
        result = await session.browseNext(result.continuationPoint, false);
        refs = refs.concat(result.references || []);
    }
    for (const r of refs) {
        // The items: namespace 1 on every server measured, never their diagnostics.
        if (r.nodeId.namespace !== 1) continue;
        if (r.nodeClass === opcua.NodeClass.Variable) { if (out.length < 1000) out.push(r.nodeId.toString()); }
        else await variablesUnder(session, r.nodeId, out, depth + 1);
    }
}

function percentile(sorted, p) { return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN; }

function newClient(security) {
    return opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 }, ...security });
}

async function measureConnects(security) {
    const channelMs = [], sessionMs = [];
    for (let i = 0; i <= args.connects; ++i) {
        const client = newClient(security);
        const start = now();
        await client.connect(args.endpoint);
        const connected = now();
        const session = await client.createSession();
        const activated = now();
        await session.close();
        await client.disconnect();
        if (i === 0) continue;  // the warm-up: node's own first-use costs
        channelMs.push(connected - start);
        sessionMs.push(activated - connected);
    }
    const totals = channelMs.map((c, i) => c + sessionMs[i]).sort((a, b) => a - b);
    return { connectChannelMs: channelMs, connectSessionMs: sessionMs, connectMedianMs: percentile(totals, 0.5) };
}

async function measureReads(session, nodes) {
    let values = 0;
    const start = process.hrtime.bigint();
    const end = start + BigInt(Math.round(args.seconds * 1e9));
    while (process.hrtime.bigint() < end) {
        const result = await session.read(nodes);
        values += result.length;
    }
    return { readValuesPerSecond: values / (Number(process.hrtime.bigint() - start) / 1e9) };
}

async function measureNotifications(session, nodes) {
    const subscription = await session.createSubscription2({ requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 20,
        requestedLifetimeCount: 600, maxNotificationsPerPublish: 0, publishingEnabled: true });
    const latencies = [];
    let measuring = false;
    // A queue that holds every sample of a publishing interval, so the rate is
    // the server's, not the queue's.
    const queueSize = Math.max(1, Math.ceil(50 / args.sampling));
    const group = await subscription.monitorItems(nodes, { samplingInterval: args.sampling, queueSize, discardOldest: true },
                                                  opcua.TimestampsToReturn.Both);
    group.on("changed", (item, dv) => {
        if (measuring && dv.sourceTimestamp) latencies.push(Date.now() - dv.sourceTimestamp.getTime());
    });
    await sleep(1500);  // initial values out of the way
    measuring = true;
    const start = now();
    await sleep(args.seconds * 1000);
    measuring = false;
    const seconds = (now() - start) / 1000;
    await subscription.terminate();
    latencies.sort((a, b) => a - b);
    return { notifications: latencies.length, notificationsPerSecond: latencies.length / seconds,
             latencyMedianMs: percentile(latencies, 0.5), latencyP95Ms: percentile(latencies, 0.95) };
}

(async () => {
    const security = await clientSecurity(args);
    const report = { endpoint: args.endpoint };
    if (phases.has("read") || phases.has("notify")) {
        const client = newClient(security);
        await client.connect(args.endpoint);
        const session = await client.createSession();
        const ids = [];
        await variablesUnder(session, "ns=0;i=85", ids);
        const nodes = ids.map((nodeId) => ({ nodeId, attributeId: opcua.AttributeIds.Value }));
        const first = await session.read(nodes);  // warm-up: the server's first values
        report.variables = ids.length;
        report.goodAtFirstRead = first.filter((dv) => dv.statusCode.value === 0).length;
        if (phases.has("read")) Object.assign(report, await measureReads(session, nodes));
        if (phases.has("notify")) Object.assign(report, await measureNotifications(session, nodes));
        await session.close();
        await client.disconnect();
    }
    if (phases.has("connect")) Object.assign(report, await measureConnects(security));
    console.log(JSON.stringify(report));
    process.exit(0);
})().catch((e) => { console.log(JSON.stringify({ error: String(e.message || e) })); process.exit(2); });
