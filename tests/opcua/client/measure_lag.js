// An OPC UA client that subscribes to every item and tells, once a second, how
// far behind the wall clock the oldest item's source time stamp is.
//   node measure_lag.js --endpoint URL --out FILE [--sampling MS] [--publishing MS] [--seconds N]
// Lines of the out file:
//   subscribed COUNT                 lag MAX_LAG_MS ITEMS_SEEN          closed | error TEXT
"use strict";
const opcua = require("node-opcua");
const fs = require("fs");

const args = { endpoint: null, out: null, sampling: 1000, publishing: 250, seconds: 120 };
for (let i = 2; i < process.argv.length; i += 2) {
    const key = process.argv[i].replace(/^--/, ""), value = process.argv[i + 1];
    if (!(key in args) || value === undefined) throw new Error("bad argument " + process.argv[i]);
    args[key] = key === "endpoint" || key === "out" ? value : Number(value);
}
const note = (...fields) => fs.appendFileSync(args.out, fields.join("\t") + "\n");

async function browseItems(session, nodeId, depth, out) {
    if (depth > 6) return;
    const result = await session.browse({ nodeId, browseDirection: opcua.BrowseDirection.Forward,
        referenceTypeId: "HierarchicalReferences", includeSubtypes: true, nodeClassMask: 0, resultMask: 63 });
    let refs = result.references || [];
    for (let cp = result.continuationPoint; cp && cp.length;) {
        const next = await session.browseNext(cp, false);
        refs = refs.concat(next.references || []);
        cp = next.continuationPoint;
    }
    for (const ref of refs) {
        if (ref.nodeId.namespace !== 1) continue;
        if (ref.nodeClass === opcua.NodeClass.Variable) out.push(ref.nodeId.toString());
        else await browseItems(session, ref.nodeId, depth + 1, out);
    }
}

async function main() {
    const client = opcua.OPCUAClient.create({ applicationName: "OrvetLag", endpointMustExist: false,
        securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None,
        connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 1000 }, requestedSessionTimeout: 60000 });
    await client.connect(args.endpoint);
    const session = await client.createSession();
    const items = [];
    await browseItems(session, "ns=0;i=85", 0, items);
    const subscription = await session.createSubscription2({ requestedPublishingInterval: args.publishing,
        requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 0,
        publishingEnabled: true, priority: 1 });
    const latest = new Map();  // node id -> source time stamp (ms)
    for (let from = 0; from < items.length; from += 1000) {
        const chunk = items.slice(from, from + 1000);
        const group = await subscription.monitorItems(
            chunk.map((nodeId) => ({ nodeId, attributeId: opcua.AttributeIds.Value })),
            { samplingInterval: args.sampling, discardOldest: true, queueSize: 1 }, opcua.TimestampsToReturn.Both);
        group.on("changed", (item, dv, index) => {
            if (dv.sourceTimestamp) latest.set(chunk[index], dv.sourceTimestamp.getTime());
        });
    }
    note("subscribed", items.length);
    const timer = setInterval(() => {
        let oldest = Infinity;
        for (const t of latest.values()) oldest = Math.min(oldest, t);
        note("lag", latest.size ? Date.now() - oldest : -1, latest.size);
    }, 1000);
    const end = async () => {
        clearInterval(timer);
        await subscription.terminate().catch(() => {});
        await session.close().catch(() => {});
        await client.disconnect().catch(() => {});
        note("closed");
        process.exit(0);
    };
    process.on("SIGINT", end);
    process.on("SIGTERM", end);
    setTimeout(end, args.seconds * 1000);
}

main().catch((err) => { note("error", err && err.message || err); process.exit(2); });
