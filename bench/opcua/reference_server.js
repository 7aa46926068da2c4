// The baseline: a node-opcua server holding the same number of Double
// variables in memory, each changed every --period ms with the current time as
// source timestamp, as the fixture's simulated polling does.
//   node reference_server.js --port P --variables N [--period MS]
//        [security arguments, see bench_security.js]
"use strict";
const opcua = require("node-opcua");
const { serverSecurity } = require("./bench_security");

const args = { port: 48400, variables: 1000, period: 100 };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const key of ["port", "variables", "period"]) args[key] = Number(args[key]);

(async () => {
    const server = new opcua.OPCUAServer({ port: args.port, hostname: "127.0.0.1", allowAnonymous: true,
        ...(await serverSecurity(args)), serverCapabilities: { maxSessions: 50 } });
    await server.initialize();
    const ns = server.engine.addressSpace.getOwnNamespace();
    const folder = ns.addFolder(server.engine.addressSpace.rootFolder.objects, { browseName: "Sim1" });
    const variables = [];
    for (let i = 0; i < args.variables; ++i) {
        const v = ns.addVariable({ componentOf: folder, browseName: "Param" + (i + 1), nodeId: "s=v" + i,
                                   dataType: "Double", minimumSamplingInterval: 10 });
        v.setValueFromSource({ dataType: opcua.DataType.Double, value: i }, opcua.StatusCodes.Good, new Date());
        variables.push(v);
    }
    let tick = 0;
    setInterval(() => {
        ++tick;
        const now = new Date();
        for (let i = 0; i < variables.length; ++i)
            variables[i].setValueFromSource({ dataType: opcua.DataType.Double, value: i * 1000 + tick },
                                            opcua.StatusCodes.Good, now);
    }, args.period);
    await server.start();
    console.log("READY " + args.port);
})();
