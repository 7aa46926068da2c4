// One client process of the end-to-end bench: subscribes to its slice of the
// items and records, for every notification, the lag from the value's source
// timestamp (the archive row's time) to its arrival.
//   node e2e_client.js --endpoint URL --ids FILE --from A --count N --out FILE
//        [--per-subscription 5000] [--per-session 15000] [--sampling 1000] [--publishing 1000] [--queue 1]
// The items are lines A .. A+N-1 of the ids file (node ids). They are split into
// sessions of at most --per-session items, each session into subscriptions of
// at most --per-subscription. Prints "SUBSCRIBED <accepted> <asked>" once every
// item has been asked for, and "ALLSEEN" once each accepted one has had a value.
// On SIGTERM it writes its report to --out and ends; the report holds, per
// second of arrival (ms since the epoch / 1000), the notifications, their lag
// histogram (10 ms buckets) and largest lag, the age of the oldest value held,
// the accepted items without any value yet, and this process's CPU (ms); and,
// per second of the rows' time, the latest arrival of one of its values.
"use strict";
const fs = require("fs");
const opcua = require("node-opcua");

const args = { endpoint: null, ids: null, from: 0, count: 0, out: null, "per-subscription": 5000,
               "per-session": 15000, sampling: 1000, publishing: 1000, queue: 1 };
for (let i = 2; i < process.argv.length; i += 2) {
    const key = process.argv[i].replace(/^--/, ""), value = process.argv[i + 1];
    if (!(key in args) || value === undefined) throw new Error("bad argument " + process.argv[i]);
    args[key] = ["endpoint", "ids", "out"].includes(key) ? value : Number(value);
}
for (const key of ["endpoint", "ids", "out"]) if (!args[key]) throw new Error(`--${key} is missing`);

const kBucketMs = 10;
// The server takes at most 10,000 items a call; smaller calls keep each answer short.
const kItemsPerCall = 1000;

const ids = fs.readFileSync(args.ids, "utf8").split("\n").slice(args.from, args.from + args.count);
const latest = new Float64Array(ids.length).fill(NaN);  // source time (ms) of each item's newest value
const accepted = new Uint8Array(ids.length);
const seconds = new Map();  // second of arrival -> { n, maxLagMs, histogram: { bucket: count } }
const lastArrival = new Map();  // second of a row's time -> the latest arrival of one of its values (ms)
const ticks = [];           // once a second: { second, oldestAgeMs, withoutValue, cpuMs }
const errors = [];
let acceptedCount = 0;

function note(dataValue, index) {
    if (!dataValue.sourceTimestamp) return;
    const now = Date.now(), source = dataValue.sourceTimestamp.getTime();
    latest[index] = source;
    const second = Math.floor(now / 1000), lag = now - source;
    const rowSecond = Math.floor(source / 1000);
    if (!(lastArrival.get(rowSecond) >= now)) lastArrival.set(rowSecond, now);
    let s = seconds.get(second);
    if (!s) seconds.set(second, (s = { n: 0, maxLagMs: -Infinity, histogram: {} }));
    ++s.n;
    if (lag > s.maxLagMs) s.maxLagMs = lag;
    const bucket = Math.floor(lag / kBucketMs);
    s.histogram[bucket] = (s.histogram[bucket] || 0) + 1;
}

async function subscribe(session, first, count) {
    const subscription = await session.createSubscription2({ requestedPublishingInterval: args.publishing,
        requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
        publishingEnabled: true, priority: 1 });
    for (let from = first; from < first + count; from += kItemsPerCall) {
        const slice = Math.min(kItemsPerCall, first + count - from);
        const items = [];
        for (let i = from; i < from + slice; ++i) items.push({ nodeId: ids[i], attributeId: opcua.AttributeIds.Value });
        try {
            const group = await subscription.monitorItems(items,
                { samplingInterval: args.sampling, discardOldest: true, queueSize: args.queue },
                opcua.TimestampsToReturn.Both);
            group.monitoredItems.forEach((item, k) => {
                if (item.statusCode && item.statusCode.isGood()) { accepted[from + k] = 1; ++acceptedCount; }
                else if (errors.length < 5) errors.push(`${ids[from + k]}: ${item.statusCode}`);
            });
            group.on("changed", (item, dataValue, k) => note(dataValue, from + k));
        } catch (e) {
            if (errors.length < 5) errors.push(String(e.message || e));
        }
    }
}

const clients = [];

async function openSession(first, count) {
    const client = opcua.OPCUAClient.create({ applicationName: "OrvetE2E", endpointMustExist: false,
        securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None,
        requestedSessionTimeout: 120000, connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 2000 } });
    await client.connect(args.endpoint);
    const session = await client.createSession();
    clients.push({ client, session });
    for (let from = first; from < first + count; from += args["per-subscription"])
        await subscribe(session, from, Math.min(args["per-subscription"], first + count - from));
}

let lastCpu = process.cpuUsage();
let announcedAllSeen = false;

function tick() {
    const now = Date.now();
    let oldest = Infinity, withoutValue = 0;
    for (let i = 0; i < ids.length; ++i) {
        if (!accepted[i]) continue;
        if (Number.isNaN(latest[i])) ++withoutValue;
        else if (latest[i] < oldest) oldest = latest[i];
    }
    const cpu = process.cpuUsage(lastCpu);
    lastCpu = process.cpuUsage();
    ticks.push({ second: Math.floor(now / 1000), oldestAgeMs: oldest === Infinity ? null : now - oldest, withoutValue,
                 cpuMs: (cpu.user + cpu.system) / 1000 });
    if (!announcedAllSeen && acceptedCount > 0 && withoutValue === 0) {
        announcedAllSeen = true;
        console.log("ALLSEEN");
    }
}

async function finish() {
    const report = { from: args.from, asked: ids.length, accepted: acceptedCount, errors,
                     bucketMs: kBucketMs, seconds: Object.fromEntries(seconds), ticks,
                     lastArrivalByRowSecond: Object.fromEntries(lastArrival) };
    fs.writeFileSync(args.out, JSON.stringify(report));
    // Closed if the server answers soon; the report is out either way.
    const closing = Promise.all(clients.map(({ client, session }) =>
        session.close(true).catch(() => {}).then(() => client.disconnect()).catch(() => {})));
    await Promise.race([closing, new Promise((r) => setTimeout(r, 5000))]);
    process.exit(0);
}

(async () => {
    process.on("SIGTERM", finish);
    process.on("SIGINT", finish);
    const perSession = args["per-session"];
    await Promise.all(Array.from({ length: Math.ceil(ids.length / perSession) }, (_, s) =>
        openSession(s * perSession, Math.min(perSession, ids.length - s * perSession))));
    console.log(`SUBSCRIBED ${acceptedCount} ${ids.length}`);
    setInterval(tick, 1000);
})().catch((e) => { console.log("ERROR " + (e.message || e)); process.exit(2); });
