// An OPC UA client check of an endpoint, run step by step as flags ask:
//   node check_endpoint.js --endpoint opc.tcp://127.0.0.1:4840 [--items N | --items-file F]
//        [--read] [--subscribe MS] [--min-changes N] [--expect-status Good|Bad|Uncertain]
//        [--write] [--hold MS] [--hold-until FILE] [--sampling MS] [--reconnect-wait MS] [--expect-transition Good,Bad,Good]
//        [--states-file FILE] [--report FILE] [--label TEXT]
// The subscription ends as soon as every item has had its --min-changes (and,
// with --expect-transition, gone the whole way): --subscribe is the limit, and
// a slow machine only takes longer to get there. --states-file holds the
// severity every subscribed item shows at once ("Good", "Bad"), for a test
// that acts on it.
// Prints one JSON line with what it saw (and writes it to --report); exits 0 when
// every asked check passed.
"use strict";
const opcua = require("node-opcua");
const { identity } = require("./client_identity");
const fs = require("fs");

function parseArgs(argv) {
    const args = { endpoint: "opc.tcp://127.0.0.1:4840", read: false, write: false, subscribe: 0, minChanges: 1,
                   hold: 0, sampling: 100, items: -1, itemsFile: null, expectStatus: null, reconnectWait: 0,
                   label: "client", report: null, transition: null, holdUntil: null, statesFile: null };
    for (let i = 2; i < argv.length; ++i) {
        const a = argv[i], next = () => argv[++i];
        if (a === "--endpoint") args.endpoint = next();
        else if (a === "--items") args.items = Number(next());
        else if (a === "--items-file") args.itemsFile = next();
        else if (a === "--read") args.read = true;
        else if (a === "--write") args.write = true;
        else if (a === "--subscribe") args.subscribe = Number(next());
        else if (a === "--min-changes") args.minChanges = Number(next());
        else if (a === "--expect-status") args.expectStatus = next();
        else if (a === "--hold") args.hold = Number(next());
        else if (a === "--hold-until") args.holdUntil = next();
        else if (a === "--sampling") args.sampling = Number(next());
        else if (a === "--reconnect-wait") args.reconnectWait = Number(next());
        else if (a === "--label") args.label = next();
        else if (a === "--report") args.report = next();
        else if (a === "--expect-transition") args.transition = next().split(",");
        else if (a === "--states-file") args.statesFile = next();
        else throw new Error("unknown argument " + a);
    }
    return args;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether the severities an item showed (repeats folded) hold the transition in order.
function wentThrough(seen, transition) {
    let k = 0;
    for (const s of seen) if (k < transition.length && s === transition[k]) ++k;
    return k === transition.length;
}

// Replaced whole, so that a reader never sees half of it.
function writeWhole(file, text) {
    fs.writeFileSync(file + ".tmp", text);
    fs.renameSync(file + ".tmp", file);
}

function severity(statusCode) {
    const v = statusCode.value >>> 0;
    if ((v & 0x80000000) !== 0) return "Bad";
    if ((v & 0x40000000) !== 0) return "Uncertain";
    return "Good";
}

async function browseVariables(session, nodeId, depth, out) {
    if (depth > 6) return;
    const result = await session.browse({
        nodeId, browseDirection: opcua.BrowseDirection.Forward,
        referenceTypeId: "HierarchicalReferences", includeSubtypes: true, nodeClassMask: 0, resultMask: 63 });
    let refs = result.references || [];
    let cp = result.continuationPoint;
    while (cp && cp.length) {
        const next = await session.browseNext(cp, false);
        refs = refs.concat(next.references || []);
        cp = next.continuationPoint;
    }
    for (const ref of refs) {
        const id = ref.nodeId.toString();
        if (ref.nodeId.namespace !== 1) continue;
        if (ref.nodeClass === opcua.NodeClass.Variable) out.push({ nodeId: id, browseName: ref.browseName.name });
        else await browseVariables(session, ref.nodeId, depth + 1, out);
    }
}

async function main() {
    const args = parseArgs(process.argv);
    const report = { label: args.label, ok: true, failures: [] };
    const fail = (what) => { report.ok = false; report.failures.push(what); };

    const client = opcua.OPCUAClient.create({ ...identity(),
        applicationName: "OrvetCheck", endpointMustExist: false, keepSessionAlive: true,
        securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None,
        connectionStrategy: { maxRetry: args.reconnectWait > 0 ? 100 : 1, initialDelay: 200, maxDelay: 1000 },
        requestedSessionTimeout: 20000,
    });
    let reconnected = false;
    client.on("after_reconnection", () => { reconnected = true; });
    await client.connect(args.endpoint);
    const endpoints = await client.getEndpoints();
    report.endpointUrls = endpoints.map((e) => e.endpointUrl);
    for (const url of report.endpointUrls) if (url.includes("0.0.0.0")) fail("endpoint URL with 0.0.0.0: " + url);

    const session = await client.createSession();
    const ns = await session.readNamespaceArray();
    report.namespaces = ns;

    const variables = [];
    await browseVariables(session, "ns=0;i=85", 0, variables);
    report.variables = variables.length;
    if (args.items >= 0 && variables.length !== args.items) fail(`browsed ${variables.length} variables, expected ${args.items}`);
    if (args.itemsFile) {
        const expected = fs.readFileSync(args.itemsFile, "utf8").split("\n").filter((l) => l.length);
        const seen = new Set(variables.map((v) => v.nodeId.replace(/^ns=1;s=/, "")));
        for (const id of expected) if (!seen.has(id)) fail("item not browsed: " + id);
    }

    if (args.read && variables.length) {
        const values = await session.read(variables.map((v) => ({ nodeId: v.nodeId, attributeId: opcua.AttributeIds.Value })),
                                          0);
        const statuses = {};
        let withTimestamps = 0;
        for (const dv of values) {
            const s = severity(dv.statusCode);
            statuses[s] = (statuses[s] || 0) + 1;
            if (dv.sourceTimestamp && dv.serverTimestamp) ++withTimestamps;
            if (s === "Good" && dv.value.dataType !== opcua.DataType.Double) fail("value not a Double");
        }
        report.readStatuses = statuses;
        report.readSample = { value: values[0].value.value, status: values[0].statusCode.name,
                              sourceTimestamp: values[0].sourceTimestamp, serverTimestamp: values[0].serverTimestamp };
        if (withTimestamps !== values.length) fail(`only ${withTimestamps} of ${values.length} values with both timestamps`);
        if (args.expectStatus && statuses[args.expectStatus] !== values.length)
            fail(`read statuses ${JSON.stringify(statuses)}, expected all ${args.expectStatus}`);
        const attrs = await session.read([
            { nodeId: variables[0].nodeId, attributeId: opcua.AttributeIds.AccessLevel },
            { nodeId: variables[0].nodeId, attributeId: opcua.AttributeIds.Description },
            { nodeId: variables[0].nodeId, attributeId: opcua.AttributeIds.DataType }]);
        report.accessLevel = attrs[0].value.value;
        report.description = attrs[1].value.value && attrs[1].value.value.text;
        // Read-only: CurrentRead without CurrentWrite (HistoryRead as well where the item has history).
        if ((attrs[0].value.value & 3) !== 1) fail("AccessLevel is not CurrentRead without CurrentWrite");
    }

    if (args.write && variables.length) {
        const result = await session.write({ nodeId: variables[0].nodeId, attributeId: opcua.AttributeIds.Value,
            value: { value: { dataType: opcua.DataType.Double, value: 1.5 } } });
        report.write = result.name;
        if (result.value !== opcua.StatusCodes.BadNotWritable.value) fail("write gave " + result.name);
    }

    if (args.subscribe > 0 && variables.length) {
        const subscription = await session.createSubscription2({
            requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10,
            maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
        const changes = new Map();
        const lastStatus = new Map();
        const history = new Map();  // per item: the severities seen, repeats folded
        let sharedSeverity = null;
        const group = await subscription.monitorItems(
            variables.map((v) => ({ nodeId: v.nodeId, attributeId: opcua.AttributeIds.Value })),
            { samplingInterval: args.sampling, discardOldest: true, queueSize: 10 }, opcua.TimestampsToReturn.Both);
        group.on("changed", (item, dv, index) => {
            changes.set(index, (changes.get(index) || 0) + 1);
            const s = severity(dv.statusCode);
            lastStatus.set(index, s);
            const h = history.get(index) || [];
            if (h[h.length - 1] !== s) h.push(s);
            history.set(index, h);
            if (args.statesFile && lastStatus.size === variables.length) {
                const all = [...lastStatus.values()].every((v) => v === s) ? s : null;
                if (all && all !== sharedSeverity) writeWhole(args.statesFile, all);
                sharedSeverity = all;
            }
        });
        const checksMet = () => variables.every((v, i) => (changes.get(i) || 0) >= args.minChanges &&
            (!args.transition || wentThrough(history.get(i) || [], args.transition)));
        for (const until = Date.now() + args.subscribe; Date.now() < until && !checksMet();) await sleep(50);
        let enough = 0;
        for (let i = 0; i < variables.length; ++i) if ((changes.get(i) || 0) >= args.minChanges) ++enough;
        report.itemsWithChanges = enough;
        const finalStatuses = {};
        for (const s of lastStatus.values()) finalStatuses[s] = (finalStatuses[s] || 0) + 1;
        report.subscriptionStatuses = finalStatuses;
        if (enough !== variables.length) fail(`${enough} of ${variables.length} items had ${args.minChanges} changes`);
        if (args.expectStatus && finalStatuses[args.expectStatus] !== variables.length)
            fail(`last statuses ${JSON.stringify(finalStatuses)}, expected all ${args.expectStatus}`);
        if (args.transition) {
            let matching = 0;
            for (let i = 0; i < variables.length; ++i)
                if (wentThrough(history.get(i) || [], args.transition)) ++matching;
            report.itemsWithTransition = matching;
            if (matching !== variables.length)
                fail(`${matching} of ${variables.length} items went ${args.transition.join(" -> ")}`);
        }
        if (args.reconnectWait > 0) {
            // The server is restarted meanwhile; the client must get its items back.
            const before = new Map(changes);
            const deadline = Date.now() + args.reconnectWait;
            let back = false;
            while (Date.now() < deadline && !back) {
                await sleep(200);
                back = reconnected && [...changes.keys()].some((k) => changes.get(k) > (before.get(k) || 0));
            }
            report.reconnected = reconnected;
            if (!back) fail("no data changes after the server came back");
        }
        await subscription.terminate();
    }
    if (args.hold > 0) await sleep(args.hold);
    // The session stays until the test has seen every client at once (at most two minutes).
    for (const until = Date.now() + 120000; args.holdUntil && !fs.existsSync(args.holdUntil) && Date.now() < until;)
        await sleep(100);
    await session.close();
    await client.disconnect();
    console.log(JSON.stringify(report));
    if (args.report) fs.writeFileSync(args.report, JSON.stringify(report));
    process.exit(report.ok ? 0 : 1);
}

main().catch((err) => {
    const report = { ok: false, error: String(err && err.message || err) };
    console.log(JSON.stringify(report));
    try {
        const i = process.argv.indexOf("--report");
        if (i > 0) fs.writeFileSync(process.argv[i + 1], JSON.stringify(report));
    } catch (e) { /* the exit code still tells */ }
    process.exit(2);
});
