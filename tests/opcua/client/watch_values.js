// A short OPC UA client that shows live values: connects, finds the DA item
// variables under Objects, subscribes to them and prints each change.
//   node watch_values.js [opc.tcp://127.0.0.1:4840] [seconds (0: until Ctrl+C)] [max items]
"use strict";
// The library's warnings (certificate names, a notice about this node version)
// mean nothing under SecurityPolicy None and would bury the values: errors only.
process.env.NODEOPCUA_LOG_LEVEL = process.env.NODEOPCUA_LOG_LEVEL || "3";
const opcua = require("node-opcua");
const { identity } = require("./client_identity");

const endpoint = process.argv[2] || "opc.tcp://127.0.0.1:4840";
const seconds = Number(process.argv[3] || 0);
const maxItems = Number(process.argv[4] || 20);

async function variables(session, nodeId, out, depth = 0) {
    if (depth > 5 || out.length >= maxItems) return;
    const result = await session.browse({ nodeId, referenceTypeId: "HierarchicalReferences", includeSubtypes: true,
                                          browseDirection: opcua.BrowseDirection.Forward, resultMask: 63 });
    for (const r of result.references || []) {
        if (r.nodeId.namespace !== 1) continue;
        if (r.nodeClass === opcua.NodeClass.Variable) { if (out.length < maxItems) out.push(r.nodeId.toString()); }
        else await variables(session, r.nodeId, out, depth + 1);
    }
}

(async () => {
    const client = opcua.OPCUAClient.create({ ...identity(), applicationName: "OrvetWatch", endpointMustExist: false,
        securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None });
    await client.connect(endpoint);
    const session = await client.createSession();
    const ids = [];
    await variables(session, "ns=0;i=85", ids);
    if (!ids.length) { console.log("no items under Objects"); process.exit(1); }
    const subscription = await session.createSubscription2({ requestedPublishingInterval: 500, publishingEnabled: true,
        requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100 });
    const group = await subscription.monitorItems(ids.map((nodeId) => ({ nodeId, attributeId: opcua.AttributeIds.Value })),
        { samplingInterval: 1000, queueSize: 1 }, opcua.TimestampsToReturn.Both);
    group.on("changed", (item, dv, index) => {
        const name = ids[index].replace(/^ns=1;s=/, "");
        // Plain Uncertain is the quality of an item the server has not polled
        // yet: its 0 is no value.
        if (dv.statusCode.value === opcua.StatusCodes.Uncertain.value) {
            console.log(`${name}  waiting`);
            return;
        }
        const when = dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : "-";
        console.log(`${name}  ${dv.value.value}  ${dv.statusCode.name}  ${when}`);
    });
    const stop = async () => { await subscription.terminate(); await session.close(); await client.disconnect(); process.exit(0); };
    process.on("SIGINT", stop);
    if (seconds > 0) setTimeout(stop, seconds * 1000);
})().catch((e) => { console.error(String(e.message || e)); process.exit(2); });
