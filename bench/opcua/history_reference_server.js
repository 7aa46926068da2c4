// The history baseline: a node-opcua server holding the same samples in memory
// (its own historian), one a minute from --start with the values 0, 1, 2, ...
//   node history_reference_server.js --port P --start ISO --samples N --ready FILE
//        [security arguments, see bench_security.js]
// Writes "READY <port>" to FILE once it serves; the variable is ns=1;s=Samples.
"use strict";
const fs = require("fs");
const opcua = require("node-opcua");
const { serverSecurity } = require("./bench_security");

const args = { port: 48412, samples: 100000 };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
args.port = Number(args.port);
args.samples = Number(args.samples);

(async () => {
    const server = new opcua.OPCUAServer({ port: args.port, hostname: "127.0.0.1", allowAnonymous: true,
        ...(await serverSecurity(args)), serverCapabilities: { maxSessions: 10, maxHistoryContinuationPoints: 10 } });
    await server.initialize();
    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const variable = ns.addVariable({ organizedBy: addressSpace.rootFolder.objects, browseName: "Samples",
                                      nodeId: "s=Samples", dataType: "Double" });
    addressSpace.installHistoricalDataNode(variable, { maxOnlineValues: args.samples + 1 });
    const start = new Date(args.start).getTime();
    for (let i = 0; i < args.samples; ++i) {
        const t = new Date(start + i * 60000);
        await variable.varHistorian.push(new opcua.DataValue({
            value: { dataType: opcua.DataType.Double, value: i }, statusCode: opcua.StatusCodes.Good,
            sourceTimestamp: t, serverTimestamp: t }));
    }
    await server.start();
    fs.writeFileSync(args.ready, "READY " + args.port + "\n");
})().catch((e) => {
    console.error(e);
    process.exit(2);
});
