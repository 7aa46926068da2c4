// The security of the bench clients and reference servers, from the same
// arguments: --policy P --mode M --cert C.pem --key K.pem --uri URI --pki DIR.
// Without --policy (or with None) both sides stay on SecurityPolicy None; a
// secured reference server offers None beside its policy, as this server's
// bench endpoints do, so one server serves the unsecured runs too.
// Each process keeps its own PKI folder under --pki, as node-opcua writes to it.
"use strict";
const fs = require("fs");
const path = require("path");
const opcua = require("node-opcua");

function secured(args) {
    return Boolean(args.policy) && args.policy !== "None";
}

async function certificateManager(args) {
    const rootFolder = path.join(args.pki, "pki-" + process.pid);
    fs.mkdirSync(rootFolder, { recursive: true });
    const manager = new opcua.OPCUACertificateManager({ rootFolder, automaticallyAcceptUnknownCertificate: true });
    await manager.initialize();
    return manager;
}

function policyAndMode(args) {
    if (!(args.policy in opcua.SecurityPolicy) || !(args.mode in opcua.MessageSecurityMode))
        throw new Error(`unknown security policy or mode: ${args.policy} ${args.mode}`);
    return { policy: opcua.SecurityPolicy[args.policy], mode: opcua.MessageSecurityMode[args.mode] };
}

async function clientSecurity(args) {
    if (!secured(args))
        return { securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None };
    const { policy, mode } = policyAndMode(args);
    return { securityMode: mode, securityPolicy: policy, certificateFile: args.cert, privateKeyFile: args.key,
             applicationUri: args.uri, clientCertificateManager: await certificateManager(args) };
}

async function serverSecurity(args) {
    if (!secured(args))
        return { securityModes: [opcua.MessageSecurityMode.None], securityPolicies: [opcua.SecurityPolicy.None] };
    const { policy, mode } = policyAndMode(args);
    return { securityModes: [opcua.MessageSecurityMode.None, mode],
             securityPolicies: [opcua.SecurityPolicy.None, policy], certificateFile: args.cert,
             privateKeyFile: args.key, serverInfo: { applicationUri: args.uri },
             serverCertificateManager: await certificateManager(args) };
}

module.exports = { clientSecurity, serverSecurity };
