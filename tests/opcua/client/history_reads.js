// History reads as a node-opcua client makes them, for the endpoint's history
// tests:   node history_reads.js --endpoint URL --plan PLAN.json --report REPORT.json
//
// PLAN is a list of reads; each one's result lands in REPORT under its label:
//   {"label", "op": "raw", "node", "start", "end", "numValues", "bounds", "follow"}
//       readHistoryValue; with "follow" the continuation points are followed
//       to the end (pages counted);
//   {"label", "op": "attime", "node", "times": [...], "simpleBounds"}
//   {"label", "op": "count", "node", "start", "end", "intervalMs", "aggregate"}
//       readAggregateValue (the aggregate node id, default the standard Count);
//   {"label", "op": "release", ...raw}  one page, then its point released and tried again;
//   {"label", "op": "describe", "node"}  the history attributes of a variable, its
//       configuration's Stepped, and the aggregates the server offers;
//   {"label", "op": "value", "nodes": [...]}  the current Value of each node.
// Times are ISO 8601 or null (not given). "repeat": N runs a read N times and
// reports the distinct outcomes; "summary": true reports counts, order and the
// page times (epoch ms) instead of every value, for long reads.
// A value is written "TIME=VALUE STATUS" (TIME ISO UTC, VALUE absent when null).
"use strict";
const fs = require("fs");
const opcua = require("node-opcua");
const { identity } = require("./client_identity");

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

const time = (t) => (t === null || t === undefined ? null : new Date(t));
const line = (dv) => {
    const t = dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : "-";
    const v = dv.value && dv.value.dataType !== opcua.DataType.Null ? "=" + dv.value.value : "";
    return `${t}${v} ${dv.statusCode.name}`;
};

async function raw(session, read, continuationPoint) {
    const node = continuationPoint ? { nodeId: read.node, continuationPoint } : read.node;
    return session.readHistoryValue(node, time(read.start), time(read.end), {
        numValuesPerNode: read.numValues || 0, returnBounds: !!read.bounds,
        timestampsToReturn: opcua.TimestampsToReturn.Both });
}

async function rawAll(session, read) {
    const out = { pages: 0, values: [], pageTimes: [], count: 0, ordered: true, first: null, last: null };
    let previous = null;
    let point = null;
    do {
        const result = await raw(session, read, point);
        out.pages += 1;
        if (read.summary) out.pageTimes.push(Date.now());
        out.status = result.statusCode.name;
        const values = (result.historyData && result.historyData.dataValues) || [];
        for (const dv of values) {
            out.count += 1;
            if (read.summary) {
                const t = dv.sourceTimestamp.getTime();
                if (previous !== null && (t <= previous.t || dv.value.value !== previous.v + (read.step || 1)))
                    out.ordered = false;
                previous = { t, v: dv.value.value };
                if (out.first === null) out.first = line(dv);
                out.last = line(dv);
            } else {
                out.values.push(line(dv));
            }
        }
        point = result.continuationPoint && result.continuationPoint.length ? result.continuationPoint : null;
        if (result.statusCode.isNotGood() && result.statusCode.name !== "GoodNoData") break;
    } while (read.follow && point);
    out.continuation = !!point;
    if (read.summary) delete out.values;
    else delete out.pageTimes;
    return out;
}

async function release(session, read) {
    const first = await raw(session, read, null);
    const point = first.continuationPoint;
    const request = (cp, releasing) => new opcua.HistoryReadRequest({
        historyReadDetails: new opcua.ReadRawModifiedDetails({ startTime: time(read.start), endTime: time(read.end),
            numValuesPerNode: read.numValues || 0, returnBounds: !!read.bounds, isReadModified: false }),
        nodesToRead: [{ nodeId: read.node, continuationPoint: cp }],
        releaseContinuationPoints: releasing, timestampsToReturn: opcua.TimestampsToReturn.Both });
    const released = await session.historyRead(request(point, true));
    const after = await session.historyRead(request(point, false));
    return { first: first.statusCode.name, hadPoint: !!(point && point.length),
             released: released.results[0].statusCode.name, after: after.results[0].statusCode.name };
}

async function atTime(session, read) {
    const response = await session.historyRead(new opcua.HistoryReadRequest({
        historyReadDetails: new opcua.ReadAtTimeDetails({ reqTimes: read.times.map(time),
                                                          useSimpleBounds: read.simpleBounds !== false }),
        nodesToRead: [{ nodeId: read.node }], timestampsToReturn: opcua.TimestampsToReturn.Both }));
    const result = response.results[0];
    return { status: result.statusCode.name, values: (result.historyData.dataValues || []).map(line) };
}

async function count(session, read) {
    const aggregate = read.aggregate ? opcua.coerceNodeId(read.aggregate) : opcua.AggregateFunction.Count;
    const result = await session.readAggregateValue({ nodeId: read.node }, time(read.start), time(read.end),
                                                    aggregate, read.intervalMs);
    return { status: result.statusCode.name, values: (result.historyData.dataValues || []).map(line) };
}

async function describe(session, read) {
    const [historizing, access, userAccess] = await session.read([
        { nodeId: read.node, attributeId: opcua.AttributeIds.Historizing },
        { nodeId: read.node, attributeId: opcua.AttributeIds.AccessLevel },
        { nodeId: read.node, attributeId: opcua.AttributeIds.UserAccessLevel }]);
    const path = await session.translateBrowsePath(opcua.makeBrowsePath(read.node, ".HA Configuration.Stepped"));
    const stepped = path.targets && path.targets.length
        ? (await session.read({ nodeId: path.targets[0].targetId, attributeId: opcua.AttributeIds.Value })).value.value
        : null;
    const names = async (folder) => {
        const result = await session.browse({ nodeId: folder, browseDirection: opcua.BrowseDirection.Forward,
                                              referenceTypeId: "Organizes", resultMask: 63 });
        return (result.references || []).map((r) => `${r.nodeId.toString()} ${r.browseName.toString()}`);
    };
    const capability = await session.read({ nodeId: "ns=0;i=11193", attributeId: opcua.AttributeIds.Value });
    return { historizing: historizing.value.value, accessLevel: access.value.value,
             userAccessLevel: userAccess.value.value, stepped, accessHistoryData: capability.value.value,
             serverAggregates: await names("ns=0;i=2997"), historyAggregates: await names("ns=0;i=11201") };
}

async function value(session, read) {
    const values = await session.read(read.nodes.map((nodeId) => ({ nodeId, attributeId: opcua.AttributeIds.Value })));
    return { values: values.map(line) };
}

const ops = { raw: rawAll, attime: atTime, count, release, describe, value };

(async () => {
    const plan = JSON.parse(fs.readFileSync(args.plan, "utf8"));
    const client = opcua.OPCUAClient.create({ ...identity(), endpointMustExist: false, connectionStrategy: { maxRetry: 1 },
        securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None,
        requestedSessionTimeout: 120000, defaultTransactionTimeout: 120000, transportTimeout: 300000 });
    await client.connect(args.endpoint);
    const session = await client.createSession();
    const report = {};
    for (const read of plan) {
        const op = ops[read.op];
        if (!op) throw new Error("no such read: " + read.op);
        if (read.repeat) {
            const outcomes = new Set();
            for (let i = 0; i < read.repeat; ++i) outcomes.add(JSON.stringify(await op(session, read)));
            report[read.label] = { distinct: [...outcomes].map((o) => JSON.parse(o)) };
        } else {
            report[read.label] = await op(session, read);
        }
    }
    await session.close();
    await client.disconnect();
    fs.writeFileSync(args.report, JSON.stringify(report));
    process.exit(0);
})().catch((e) => {
    fs.writeFileSync(args.report, JSON.stringify({ error: String((e && e.message) || e) }));
    process.exit(2);
});
