// One history benchmark client, the same against either server:
//   node history_bench_client.js --endpoint URL --node ID --start ISO --end ISO
//        --page N --rounds R --report FILE [security arguments, see bench_security.js]
// Reads the range R times (raw, forwards, numValuesPerNode N, following the
// continuation points) after one read to warm up, and writes one JSON object:
// values read, seconds of the timed reads, values per second.
"use strict";
const fs = require("fs");
const opcua = require("node-opcua");
const { clientSecurity } = require("./bench_security");

const args = { page: 10000, rounds: 3 };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
args.page = Number(args.page);
args.rounds = Number(args.rounds);

async function readRange(session) {
    let values = 0;
    let point = null;
    do {
        const node = point ? { nodeId: args.node, continuationPoint: point } : args.node;
        const result = await session.readHistoryValue(node, new Date(args.start), new Date(args.end), {
            numValuesPerNode: args.page, returnBounds: false, timestampsToReturn: opcua.TimestampsToReturn.Source });
        if (result.statusCode.isNotGood()) throw new Error("history read: " + result.statusCode.toString());
        values += (result.historyData.dataValues || []).length;
        point = result.continuationPoint && result.continuationPoint.length ? result.continuationPoint : null;
    } while (point);
    return values;
}

(async () => {
    const client = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 },
        ...(await clientSecurity(args)), requestedSessionTimeout: 600000, defaultTransactionTimeout: 300000, transportTimeout: 600000 });
    await client.connect(args.endpoint);
    const session = await client.createSession();
    const perRound = await readRange(session);
    let values = 0;
    const start = process.hrtime.bigint();
    for (let i = 0; i < args.rounds; ++i) values += await readRange(session);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    await session.close();
    await client.disconnect();
    fs.writeFileSync(args.report, JSON.stringify({ endpoint: args.endpoint, perRound, values, seconds,
                                                   valuesPerSecond: values / seconds }));
    process.exit(0);
})().catch((e) => {
    fs.writeFileSync(args.report, JSON.stringify({ error: String((e && e.message) || e) }));
    process.exit(2);
});
