// The figures of end-to-end runs, from the files run_e2e.sh leaves in each
// run's folder (meta.json, monitor.jsonl, client-*.json, and for this product
// raw.json and writer.out).
//   node e2e_summary.js RUN_DIR             the run's figures, in full
//   node e2e_summary.js --table RUN_DIR...  one line per run, and the targets
// The measured time is cut into the run's repetitions; a figure of a window is
// given as min/median/max over the windows, the pass and raw loop times as
// min/median/max over every pass that ended in the measured time. The targets
// a run of this product is held to: every item accepted; no notification
// later than 1 s + the longest pass after its row's time, and no value held
// older than that + the second until the next row; the median pass at most
// 1.2 x the median raw loop; resident memory at most 600 MB; at most one core
// in every window.
"use strict";
const fs = require("fs");
const path = require("path");

const kTargets = { passOverRaw: 1.2, rssMb: 600, cores: 1, lagBeyondPassMs: 1000 };

const sorted = (values) => values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
function spread(values) {
    const s = sorted(values);
    if (!s.length) return null;
    const middle = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
    return { min: s[0], median: middle, max: s[s.length - 1], count: s.length };
}
const show = (s, digits = 0) => s ? `${s.min.toFixed(digits)} / ${s.median.toFixed(digits)} / ${s.max.toFixed(digits)}` : "-";
const readJson = (file) => JSON.parse(fs.readFileSync(file, "utf8"));
const lastJsonLine = (file) => {
    if (!fs.existsSync(file)) return null;
    const line = fs.readFileSync(file, "utf8").trim().split("\n").reverse().find((l) => l.startsWith("{"));
    return line ? JSON.parse(line) : null;
};

// The windows: the measured time cut into equal parts of whole seconds.
function windowsOf(meta) {
    const first = Math.ceil(meta.begunMs / 1000), last = Math.floor(meta.endedMs / 1000);
    const length = Math.max(1, Math.floor((last - first) / meta.repetitions));
    return Array.from({ length: meta.repetitions }, (_, w) => ({ from: first + w * length, to: first + (w + 1) * length }));
}

// The passes that ended in the measured time, each once: the diagnostics are
// read once a second, and a pass longer than that is read several times over.
// A reading is a new pass when its duration or its last successful poll
// differs from the reading before; none is there before the first pass.
function passesOf(monitor, fromMs, toMs) {
    const previous = {}, passes = [];
    for (const m of monitor) {
        for (const [db, d] of Object.entries(m.databases || {})) {
            const key = `${d.passMs} ${d.lastPollMs}`;
            const isNew = previous[db] !== undefined && previous[db] !== key;
            previous[db] = key;
            if (isNew && m.ms >= fromMs && m.ms <= toMs) passes.push(d.passMs);
        }
    }
    return passes;
}

// How long after its row was committed the last value of each second's rows
// reached a client: the server's own lag, without the writer's time to commit
// a second's rows (the rows carry the second's start). Per window, over the
// rows' seconds in it.
function lagsSinceCommit(clients, writer, windows) {
    if (!writer || !writer.committedAtMs) return null;
    return spread(windows.map(({ from, to }) => {
        let largest = -Infinity;
        for (let s = from; s < to; ++s) {
            const committed = writer.committedAtMs[s];
            if (committed === undefined) continue;
            for (const c of clients) {
                const arrived = c.lastArrivalByRowSecond && c.lastArrivalByRowSecond[s];
                if (arrived !== undefined) largest = Math.max(largest, arrived - committed);
            }
        }
        return largest;
    }));
}

function figuresOfRun(dir) {
    const meta = readJson(path.join(dir, "meta.json"));
    const windows = windowsOf(meta);
    const clients = fs.readdirSync(dir).filter((f) => /^client-\d+\.json$/.test(f)).map((f) => readJson(path.join(dir, f)));
    const monitor = fs.readFileSync(path.join(dir, "monitor.jsonl"), "utf8").trim().split("\n").filter(Boolean).map(JSON.parse);
    const run = { dir, meta, asked: 0, accepted: 0, errors: [], clientProcesses: clients.length };
    for (const c of clients) { run.asked += c.asked; run.accepted += c.accepted; run.errors.push(...c.errors); }

    const perWindow = windows.map(({ from, to }) => {
        let notifications = 0, maxLag = -Infinity, oldest = -Infinity, withoutValue = 0, clientCpuMs = 0;
        const histogram = new Map();
        for (const c of clients) {
            for (let s = from; s < to; ++s) {
                const second = c.seconds[s];
                if (!second) continue;
                notifications += second.n;
                maxLag = Math.max(maxLag, second.maxLagMs);
                for (const [bucket, n] of Object.entries(second.histogram))
                    histogram.set(Number(bucket), (histogram.get(Number(bucket)) || 0) + n);
            }
        }
        for (let s = from; s < to; ++s) {
            let missing = 0;
            for (const c of clients) {
                const tick = c.ticks.find((t) => t.second === s);
                if (!tick) continue;
                missing += tick.withoutValue;
                clientCpuMs += tick.cpuMs;
                if (tick.oldestAgeMs !== null) oldest = Math.max(oldest, tick.oldestAgeMs);
            }
            withoutValue = Math.max(withoutValue, missing);
        }
        const bucketMs = clients.length ? clients[0].bucketMs : 10;
        let p99 = NaN, seen = 0;
        for (const bucket of [...histogram.keys()].sort((a, b) => a - b)) {
            seen += histogram.get(bucket);
            if (seen >= 0.99 * notifications) { p99 = (bucket + 1) * bucketMs; break; }
        }
        const inside = monitor.filter((m) => m.ms >= from * 1000 && m.ms <= to * 1000);
        const a = inside[0], b = inside[inside.length - 1];
        const seconds = to - from;
        const serverCpuMs = a && b && b !== a ? b.cpuMs - a.cpuMs : NaN;
        const cores = a && b && b !== a ? serverCpuMs / (b.ms - a.ms) : NaN;
        return { notificationsPerSecond: notifications / seconds, lagMaxMs: maxLag, lagP99Ms: p99, oldestAgeMs: oldest,
                 withoutValue, cores, usPerValue: notifications ? cores * seconds * 1e6 / notifications : NaN,
                 clientCores: clientCpuMs / (seconds * 1000) };
    });
    const pick = (key) => spread(perWindow.map((w) => w[key]));
    for (const key of Object.keys(perWindow[0])) run[key] = pick(key);

    const measured = monitor.filter((m) => m.ms >= windows[0].from * 1000 && m.ms <= windows[windows.length - 1].to * 1000);
    run.rssPeakMb = Math.max(...monitor.map((m) => m.rssKb)) / 1024;
    run.rssEndMb = measured.length ? measured[measured.length - 1].rssKb / 1024 : NaN;
    run.pass = spread(passesOf(monitor, windows[0].from * 1000, windows[windows.length - 1].to * 1000));
    if (measured.length && Object.keys(measured[0].databases || {}).length) {
        const first = measured[0].databases, last = measured[measured.length - 1].databases;
        run.overruns = Object.keys(last).reduce((n, db) => n + (last[db].overruns - first[db].overruns), 0);
        run.states = [...new Set(measured.flatMap((m) => Object.values(m.databases).map((d) => d.state)))];
    }
    const raw = fs.existsSync(path.join(dir, "raw.json")) ? readJson(path.join(dir, "raw.json")) : null;
    if (raw) {
        run.raw = spread(raw.databases.flatMap((d) => d.tookMs));
        run.rawRowless = raw.databases.reduce((n, d) => n + d.rowless, 0);
        if (run.pass && run.raw) run.passOverRaw = run.pass.median / run.raw.median;
        run.rawChannels = raw.databases.reduce((n, d) => n + d.channels, 0);
    }
    run.writer = lastJsonLine(path.join(dir, "writer.out"));
    run.lagSinceCommitMs = lagsSinceCommit(clients, run.writer, windows);
    return run;
}

function label(run) {
    const m = run.meta;
    return m.server === "node-opcua" ? `node-opcua, ${m.tags} variables` :
        `${m.backend}, ${m.databases} x ${m.tags / m.databases} items`;
}

// Whether this product's run meets what the team set out to show.
function targets(run) {
    if (run.meta.server === "node-opcua") return [];
    const passMax = run.pass ? run.pass.max : 0;
    const lagLimit = kTargets.lagBeyondPassMs + passMax;
    const mark = (ok) => (ok ? "ok" : "MISSED");
    // Behind the archive: from a row's commit, where the writer says when; else from the row's time.
    const behind = run.lagSinceCommitMs || run.lagMaxMs;
    return [
        `every item accepted: ${mark(run.accepted === run.asked)} (${run.accepted} of ${run.asked})`,
        `lag at most 1 s + one pass behind the archive (${lagLimit.toFixed(0)} ms): ${mark(behind && behind.max <= lagLimit)} ` +
            `(largest ${behind ? behind.max.toFixed(0) : "-"} ms ${run.lagSinceCommitMs ? "after the row's commit" : "after the row's time"})`,
        `pass at most ${kTargets.passOverRaw} x raw loop: ${mark(run.passOverRaw <= kTargets.passOverRaw)} (${run.passOverRaw ? run.passOverRaw.toFixed(2) : "-"})`,
        `resident at most ${kTargets.rssMb} MB: ${mark(run.rssPeakMb <= kTargets.rssMb)} (peak ${run.rssPeakMb.toFixed(0)} MB)`,
        `at most ${kTargets.cores} core: ${mark(run.cores && run.cores.max <= kTargets.cores)} (${run.cores ? run.cores.max.toFixed(2) : "-"} at most)`,
    ];
}

function printRun(run) {
    const m = run.meta;
    console.log(`== ${label(run)} (${run.clientProcesses} client processes, ${m.repetitions} windows of ` +
                `${Math.floor((m.endedMs - m.begunMs) / 1000 / m.repetitions)} s); min / median / max`);
    console.log(`  monitored items accepted / asked: ${run.accepted} / ${run.asked}` +
                (run.errors.length ? ` (first refusals: ${run.errors.slice(0, 3).join("; ")})` : ""));
    if (run.states) console.log(`  pass (PassDuration, ms):          ${show(run.pass)} over ${run.pass ? run.pass.count : 0} passes; overruns ${run.overruns}; states ${run.states.join(",")}`);
    if (run.raw) console.log(`  raw latest-row loop (ms):         ${show(run.raw)} over ${run.raw.count} loops; pass / raw (medians) ${run.passOverRaw ? run.passOverRaw.toFixed(2) : "-"}` +
                             (run.rawRowless ? `; ${run.rawRowless} channel reads found no row` : ""));
    if (run.raw && run.accepted < run.asked)
        console.log(`  (the server polls only the channels of accepted items; the raw loop read all ${run.rawChannels})`);
    console.log(`  lag, largest (ms):                ${show(run.lagMaxMs)}`);
    if (run.lagSinceCommitMs) console.log(`  lag after the row's commit (ms):  ${show(run.lagSinceCommitMs)}`);
    console.log(`  lag, 99th percentile (ms):        ${show(run.lagP99Ms)}`);
    console.log(`  oldest value held, age (ms):      ${show(run.oldestAgeMs)}; items without a value ${show(run.withoutValue)}`);
    console.log(`  server resident (MB):             peak ${run.rssPeakMb.toFixed(0)}, end ${run.rssEndMb.toFixed(0)}`);
    console.log(`  server CPU (cores):               ${show(run.cores, 2)}`);
    console.log(`  notifications per second:         ${show(run.notificationsPerSecond)}`);
    console.log(`  server CPU per changed value (us): ${show(run.usPerValue, 1)}`);
    console.log(`  client processes' CPU (cores):    ${show(run.clientCores, 2)}`);
    if (run.writer) {
        const w = run.writer;
        console.log(`  writer: ${w.rowsPerSecond} rows a second; commit after the second's start (ms) ${w.commitMs.min.toFixed(0)} / ` +
                    `${w.commitMs.median.toFixed(0)} / ${w.commitMs.max.toFixed(0)}; ` +
                    (w.late ? `FELL BEHIND: ${w.late} late seconds, ${w.skipped} skipped` : "kept up"));
    }
    for (const line of targets(run)) console.log(`  target: ${line}`);
}

function printTable(runs) {
    const header = ["run", "accepted", "pass ms", "raw ms", "pass/raw", "lag max ms", "after commit ms", "lag p99 ms", "oldest ms",
                    "RSS peak/end MB", "cores", "notif/s", "us/value", "writer"];
    const median = (s, digits = 0) => (s ? s.median.toFixed(digits) : "-");
    const rows = runs.map((r) => [label(r), `${r.accepted}/${r.asked}`, median(r.pass), median(r.raw),
        r.passOverRaw ? r.passOverRaw.toFixed(2) : "-", median(r.lagMaxMs), median(r.lagSinceCommitMs), median(r.lagP99Ms),
        median(r.oldestAgeMs),
        `${r.rssPeakMb.toFixed(0)}/${r.rssEndMb.toFixed(0)}`, median(r.cores, 2), median(r.notificationsPerSecond),
        median(r.usPerValue, 1), !r.writer ? "-" : r.writer.late ? `${r.writer.late} s late` : "kept up"]);
    const widths = header.map((h, i) => Math.max(h.length, ...rows.map((row) => row[i].length)));
    const line = (cells) => cells.map((c, i) => (i ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join("  ");
    console.log("Summary (medians over the windows; pass and raw: over every pass):");
    console.log(line(header));
    for (const row of rows) console.log(line(row));
    const ours = runs.filter((r) => r.meta.server !== "node-opcua" && r.usPerValue);
    if (ours.length > 1) {
        const costs = ours.map((r) => r.usPerValue.median);
        console.log(`CPU per changed value across these runs: ${Math.min(...costs).toFixed(1)} to ${Math.max(...costs).toFixed(1)} us ` +
                    `(largest / smallest ${(Math.max(...costs) / Math.min(...costs)).toFixed(2)})`);
    }
    for (const r of ours) {
        const missed = targets(r).filter((t) => t.includes("MISSED"));
        console.log(`${label(r)}: ${missed.length ? "missed " + missed.map((t) => t.split(":")[0]).join("; ") : "every target met"}`);
    }
}

const argv = process.argv.slice(2);
if (argv[0] === "--table") printTable(argv.slice(1).map(figuresOfRun));
else argv.forEach((dir) => printRun(figuresOfRun(dir)));
