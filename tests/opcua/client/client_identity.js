// The certificate and key of the test clients. node-opcua wants both even under
// SecurityPolicy None, and makes a key pair in the user's PKI folder when it has
// none; the tests make one pair for the whole build and name its folder (with
// cert.pem and key.pem) in ORVET_OPCUA_CLIENT_IDENTITY. Without it the
// library's default stands.
"use strict";
const path = require("path");
const opcua = require("node-opcua");

function identity() {
    const folder = process.env.ORVET_OPCUA_CLIENT_IDENTITY;
    if (!folder) return {};
    return { certificateKeyPairProvider: new opcua.DiskCertificateKeyPairProvider(
        path.join(folder, "cert.pem"), path.join(folder, "key.pem")) };
}

module.exports = { identity };
