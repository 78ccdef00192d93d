// Tunnel connect and exit clean-up against the stand-ins, next to the run times of the child
// processes they start (bench/tunnel_bench.cpp does the measuring). Prints ratios.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const binary = process.env.QUORVANE_TUNNEL_BENCH ?? path.join(root, 'build/host/bench/tunnel_bench');
const runs = process.env.BENCH_RUNS ?? '15';

const output = execFileSync(binary, [runs], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
process.stdout.write(output);
