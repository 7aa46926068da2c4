// One secured session against an endpoint, as a plant client makes it:
//   node secure_session.js --endpoint URL --policy Basic256Sha256 --mode SignAndEncrypt
//        --cert client.pem --key client-key.pem --app-uri URI [--pki DIR]
//        [--user NAME --password TEXT | --user-cert C.pem --user-key K.pem] [--report FILE]
//        [--history NODE --history-start ISO --history-end ISO] [--renew-every MS]
// Connects, lists the endpoints, activates a session, browses, reads and
// subscribes; with --history reads the node's raw history (its values, or
// the status of those not Good, in "history"); with --renew-every asks for a short token lifetime, has the channel
// renew its token every MS and keeps reading across two renewals. Prints one
// JSON line {ok, stage, error, endpoints, ...}; exits 0 when every step passed.
"use strict";
const opcua = require("node-opcua");
const fs = require("fs");
const path = require("path");
const os = require("os");

function parseArgs(argv) {
    const args = { policy: "None", mode: "None", pki: null };
    for (let i = 2; i < argv.length; ++i) {
        const key = argv[i].replace(/^--/, "");
        args[key.replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = argv[++i];
    }
    return args;
}

async function main() {
    const args = parseArgs(process.argv);
    const report = { ok: false, stage: "start" };
    const pki = args.pki || fs.mkdtempSync(path.join(os.tmpdir(), "orvet-client-pki-"));
    const certificateManager = new opcua.OPCUACertificateManager({
        rootFolder: pki, automaticallyAcceptUnknownCertificate: true });
    await certificateManager.initialize();
    const client = opcua.OPCUAClient.create({
        applicationName: "OrvetSecureCheck", applicationUri: args.appUri, endpointMustExist: false,
        securityMode: opcua.MessageSecurityMode[args.mode], securityPolicy: opcua.SecurityPolicy[args.policy],
        certificateFile: args.cert, privateKeyFile: args.key, clientCertificateManager: certificateManager,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, requestedSessionTimeout: 20000,
        ...(args.renewEvery ? { defaultSecureTokenLifetime: 1000, tokenRenewalInterval: Number(args.renewEvery) } : {}),
    });
    let renewals = 0;
    client.on("security_token_renewed", () => { ++renewals; });
    try {
        report.stage = "connect";
        await client.connect(args.endpoint);
        report.stage = "endpoints";
        const endpoints = await client.getEndpoints();
        report.endpoints = endpoints.map((e) => ({
            policy: e.securityPolicyUri.split("#")[1], mode: opcua.MessageSecurityMode[e.securityMode],
            level: e.securityLevel, certificate: (e.serverCertificate || Buffer.alloc(0)).length,
            tokens: e.userIdentityTokens.map((t) => opcua.UserTokenType[t.tokenType] + ":" +
                                                   ((t.securityPolicyUri || "").split("#")[1] || "")) }));
        report.stage = "session";
        let identity = { type: opcua.UserTokenType.Anonymous };
        if (args.user) identity = { type: opcua.UserTokenType.UserName, userName: args.user, password: args.password };
        if (args.userCert)
            identity = { type: opcua.UserTokenType.Certificate,
                         certificateData: require("node-opcua-crypto").readCertificate(args.userCert),
                         privateKey: fs.readFileSync(args.userKey, "utf8") };
        const session = await client.createSession(identity);
        report.stage = "browse";
        const browsed = await session.browse("ns=0;i=85");
        report.browsed = browsed.references.length;
        report.stage = "read";
        const value = await session.read({ nodeId: "ns=0;i=2258", attributeId: opcua.AttributeIds.Value });
        if (!value.statusCode.isGood()) throw new Error("read: " + value.statusCode.toString());
        if (args.history) {
            report.stage = "history";
            const history = await session.readHistoryValue(args.history, new Date(args.historyStart),
                                                           new Date(args.historyEnd), { returnBounds: false });
            const values = (history.historyData && history.historyData.dataValues) || [];
            report.history = values.map((dv) => (dv.statusCode.isGood() ? dv.value.value : dv.statusCode.name));
            if (!history.statusCode.isGood() || !values.length)
                throw new Error("history read: " + history.statusCode.toString() + ", " + values.length + " values");
        }
        report.stage = "subscribe";
        const subscription = await session.createSubscription2({
            requestedPublishingInterval: 100, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
            publishingEnabled: true });
        const item = await subscription.monitor({ nodeId: "ns=0;i=2258", attributeId: opcua.AttributeIds.Value },
                                                { samplingInterval: 100, queueSize: 1 },
                                                opcua.TimestampsToReturn.Both);
        report.changes = await new Promise((resolve) => {
            let n = 0;
            const limit = setTimeout(() => resolve(n), 20000);
            item.on("changed", () => { if (++n >= 2) { clearTimeout(limit); resolve(n); } });
        });
        if (report.changes < 2) throw new Error("no data changes");
        if (args.renewEvery) {
            report.stage = "renewal";
            const before = renewals;
            const deadline = Date.now() + 20000;
            report.readsAcrossRenewal = 0;
            while (renewals < before + 2 && Date.now() < deadline) {
                const again = await session.read({ nodeId: "ns=0;i=2258", attributeId: opcua.AttributeIds.Value });
                if (!again.statusCode.isGood()) throw new Error("read after renewal: " + again.statusCode.toString());
                ++report.readsAcrossRenewal;
                await new Promise((r) => setTimeout(r, 50));
            }
            report.renewals = renewals - before;
            if (report.renewals < 2) throw new Error("the token was not renewed");
        }
        await subscription.terminate();
        report.stage = "close";
        await session.close();
        report.ok = true;
    } catch (err) {
        report.error = String(err && err.message ? err.message : err);
    }
    try { await client.disconnect(); } catch (_) { /* already gone */ }
    console.log(JSON.stringify(report));
    if (args.report) fs.writeFileSync(args.report, JSON.stringify(report));
    process.exit(report.ok ? 0 : 1);
}

main().catch((err) => {
    console.log(JSON.stringify({ ok: false, stage: "crash", error: String(err) }));
    process.exit(2);
});
