// An OPC UA client that writes down what it sees, one tab-separated line per
// event, so that a test can act on the server while it watches (append archive
// rows, stop the database, restart the server) and then check what arrived.
//   node trace_session.js --endpoint URL --events FILE [--read] [--write]
//        [--subscribe] [--sampling MS] [--publishing MS] [--diagnostics MS] [--seconds N]
// It stays connected until SIGINT or SIGTERM (then closes its subscription and
// session properly and ends with code 0, or 5 when the server refused that) or
// until --seconds have passed (code 4).
// After a lost connection it keeps trying to reconnect and, once the server is
// back, gets a new session with its subscription made again.
//
// Lines of the events file (fields after the first separated by tabs; "-" for none):
//   started (node-opcua loaded, about to connect)
//   connected URL                      endpoint ENDPOINT_URL (one per endpoint offered)
//   session                            folder NODEID PATH     variable NODEID PATH
//   browsed COUNT_OF_VARIABLES         read NODEID VALUE STATUS SOURCE_TS SERVER_TS
//   write NODEID STATUS                subscribed COUNT REVISED_SAMPLING_MS
//   change NODEID VALUE STATUS SOURCE_TS SERVER_TS
//   diagnostics DATABASE CONNECTION_STATE LAST_SUCCESSFUL_POLL PASS_MS OVERRUNS (every --diagnostics MS)
//   lost | reconnecting | reconnected | restored | closed | error TEXT
// PATH is the browse names from Objects down, joined by "/"; times are ISO 8601 UTC.
"use strict";
const opcua = require("node-opcua");
const { identity } = require("./client_identity");
const fs = require("fs");

function parseArgs(argv) {
    const args = { endpoint: "opc.tcp://127.0.0.1:4840", events: null, read: false, write: false, subscribe: false,
                   sampling: 200, publishing: 100, diagnostics: 0, seconds: 120 };
    for (let i = 2; i < argv.length; ++i) {
        const a = argv[i], next = () => {
            if (i + 1 >= argv.length) throw new Error(a + " needs a value");
            return argv[++i];
        };
        if (a === "--endpoint") args.endpoint = next();
        else if (a === "--events") args.events = next();
        else if (a === "--read") args.read = true;
        else if (a === "--write") args.write = true;
        else if (a === "--subscribe") args.subscribe = true;
        else if (a === "--sampling") args.sampling = Number(next());
        else if (a === "--publishing") args.publishing = Number(next());
        else if (a === "--diagnostics") args.diagnostics = Number(next());
        else if (a === "--seconds") args.seconds = Number(next());
        else throw new Error("unknown argument " + a);
    }
    if (!args.events) throw new Error("--events FILE is needed");
    return args;
}

const args = parseArgs(process.argv);

// Whole lines, appended one at a time: a reader never sees a line in pieces
// except the last one, which it ignores until its newline is there.
function note(...fields) {
    const text = fields.map((f) => (f === undefined || f === null || f === "" ? "-" : String(f)).replace(/[\t\n]/g, " "));
    fs.appendFileSync(args.events, text.join("\t") + "\n");
}

const iso = (date) => (date instanceof Date && !isNaN(date) ? date.toISOString() : "-");
const valueText = (dv) => (dv.value && dv.value.value !== null && dv.value.value !== undefined ? dv.value.value : "-");
const dataValueFields = (dv) => [valueText(dv), dv.statusCode.name, iso(dv.sourceTimestamp), iso(dv.serverTimestamp)];

async function browseAll(session, nodeId, path, depth, variables) {
    if (depth > 8) return;
    const result = await session.browse({
        nodeId, browseDirection: opcua.BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true, nodeClassMask: 0, resultMask: 63 });
    let refs = result.references || [];
    let cp = result.continuationPoint;
    while (cp && cp.length) {
        const next = await session.browseNext(cp, false);
        refs = refs.concat(next.references || []);
        cp = next.continuationPoint;
    }
    for (const ref of refs) {
        if (ref.nodeId.namespace !== 1) continue;  // our items, not the standard nodes
        const id = ref.nodeId.toString();
        const childPath = path + "/" + ref.browseName.name;
        if (ref.nodeClass === opcua.NodeClass.Variable) {
            if (variables.some((v) => v.nodeId === id)) continue;
            variables.push({ nodeId: id });
            note("variable", id, childPath);
        } else {
            note("folder", id, childPath);
            await browseAll(session, ref.nodeId, childPath, depth + 1, variables);
        }
    }
}

// The server's diagnostics object of each database, read by its variables.
const kDiagnosticsParts = ["ConnectionState", "LastSuccessfulPoll", "PassDuration", "OverrunCount"];
async function noteDiagnostics(session) {
    const result = await session.browse({
        nodeId: "ns=2;s=Diagnostics/Databases", browseDirection: opcua.BrowseDirection.Forward,
        referenceTypeId: "Organizes", includeSubtypes: true, nodeClassMask: 0, resultMask: 63 });
    for (const ref of result.references || []) {
        const base = ref.nodeId.toString();
        const values = await session.read(
            kDiagnosticsParts.map((part) => ({ nodeId: base + "/" + part, attributeId: opcua.AttributeIds.Value })));
        const texts = values.map((dv) => (dv.value && dv.value.value instanceof Date ? iso(dv.value.value) : valueText(dv)));
        note("diagnostics", ref.browseName.name, ...texts);
    }
}

// What close() must end, as far as it was made.
const state = { client: null, session: null, subscription: null, closing: false };

async function close(code) {
    if (state.closing) return;
    state.closing = true;
    // A server that is gone must not keep the client from ending.
    setTimeout(() => { note("error", "close timed out"); process.exit(3); }, 5000).unref();
    // A refused close is a failure of its own (code 5).
    const failed = (what) => (err) => { note("error", what + ": " + (err && err.message || err)); code = code || 5; };
    if (state.subscription) await state.subscription.terminate().catch(failed("DeleteSubscriptions"));
    if (state.session) await state.session.close().catch(failed("CloseSession"));
    if (state.client) await state.client.disconnect().catch(failed("disconnect"));
    note("closed");
    process.exit(code);
}

async function main() {
    process.on("SIGINT", () => close(0));
    process.on("SIGTERM", () => close(0));
    setTimeout(() => { note("error", "ran out of time"); close(4); }, args.seconds * 1000);

    const client = opcua.OPCUAClient.create({ ...identity(),
        applicationName: "OrvetTrace", endpointMustExist: false, keepSessionAlive: true,
        securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None,
        // Retries without end: the run itself is bounded by --seconds.
        connectionStrategy: { maxRetry: 1000000, initialDelay: 200, maxDelay: 1000 },
        requestedSessionTimeout: 20000,
    });
    state.client = client;
    client.on("connection_lost", () => note("lost"));
    client.on("start_reconnection", () => note("reconnecting"));
    client.on("after_reconnection", () => note("reconnected"));

    note("started");
    await client.connect(args.endpoint);
    note("connected", args.endpoint);
    for (const e of await client.getEndpoints()) note("endpoint", e.endpointUrl);
    const session = await client.createSession();
    state.session = session;
    session.on("session_restored", () => note("restored"));
    note("session");

    const variables = [];
    await browseAll(session, "ns=0;i=85", "Objects", 0, variables);
    note("browsed", variables.length);

    if (args.read && variables.length) {
        const values = await session.read(
            variables.map((v) => ({ nodeId: v.nodeId, attributeId: opcua.AttributeIds.Value })), 0);
        values.forEach((dv, i) => note("read", variables[i].nodeId, ...dataValueFields(dv)));
    }
    if (args.write && variables.length) {
        const status = await session.write({ nodeId: variables[0].nodeId, attributeId: opcua.AttributeIds.Value,
            value: { value: { dataType: opcua.DataType.Double, value: 1.5 } } });
        note("write", variables[0].nodeId, status.name);
    }

    if (args.subscribe && variables.length) {
        const subscription = await session.createSubscription2({
            requestedPublishingInterval: args.publishing, requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
        state.subscription = subscription;
        const group = await subscription.monitorItems(
            variables.map((v) => ({ nodeId: v.nodeId, attributeId: opcua.AttributeIds.Value })),
            { samplingInterval: args.sampling, discardOldest: true, queueSize: 10 }, opcua.TimestampsToReturn.Both);
        group.on("changed", (item, dv, index) => note("change", variables[index].nodeId, ...dataValueFields(dv)));
        const first = group.monitoredItems[0];
        note("subscribed", variables.length, first && first.result ? first.result.revisedSamplingInterval : "-");
    }
    if (args.diagnostics > 0) {
        const again = () => noteDiagnostics(session).catch((err) => note("error", "diagnostics: " + (err && err.message || err)))
            .finally(() => { if (!state.closing) setTimeout(again, args.diagnostics); });
        again();
    }
}

main().catch((err) => {
    try { note("error", err && err.message || err); } catch (e) { /* the exit code still tells */ }
    process.exit(2);
});
