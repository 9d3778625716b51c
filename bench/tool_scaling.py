#!/usr/bin/env python3
"""tool_scaling.py [--build-dir DIR] [--runs N]

How the kestra tool's time grows, measured on files written here (in
DIR/scaling/, not kept in the repository) by the benchmark's corpus writer
and libtiff's tools:

  workers   a 500-page scanned PDF (1700 x 2200 text pages, one image each,
            tiff2pdf) decoded to PBM with -j 1 and with -j 4: the speed-up;
  pages     TIFF files of 500 and 4000 small pages, through check, info and
            decode: the time per page of 4000 pages against that of 500
            (1.0 when each directory is read once, in order).

Each figure is the fastest of N runs (default 3), the runs alternated, so
that a moment's load beside the benchmark does not make it. Prints a
Markdown table. These are benchmark figures: no test checks them.
"""
import argparse, os, shutil, subprocess, sys, time


def run(cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(cmd, cwd=None, clean=None):
    if clean:
        shutil.rmtree(clean, ignore_errors=True)
        os.makedirs(clean)
    start = time.perf_counter()
    run(cmd, cwd)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--build-dir', default='build')
    p.add_argument('--runs', type=int, default=3)
    a = p.parse_args()
    kestra = os.path.abspath(os.path.join(a.build_dir, 'tools', 'kestra'))
    writer = os.path.abspath(os.path.join(a.build_dir, 'bench', 'kestra_bench_corpus'))
    for tool in (kestra, writer):
        if not os.access(tool, os.X_OK):
            sys.exit('tool_scaling.py: %s is not built (cmake --build %s)' % (tool, a.build_dir))
    if not shutil.which('tiff2pdf'):
        sys.exit('tool_scaling.py: tiff2pdf (libtiff-tools) is missing')
    work = os.path.abspath(os.path.join(a.build_dir, 'scaling'))
    os.makedirs(work, exist_ok=True)

    scan = os.path.join(work, 'scan.pdf')
    if not os.path.exists(scan):
        run([writer, os.path.join(work, 'scan.tif')] + ['text:1700:2200:31'] * 500)
        run(['tiff2pdf', '-o', scan, os.path.join(work, 'scan.tif')])
    for count in (500, 4000):
        f = os.path.join(work, 'pages%d.tif' % count)
        if not os.path.exists(f):
            run([writer, f] + ['text:16:4:1'] * count)

    best = {}
    def note(key, seconds):
        best[key] = min(best.get(key, seconds), seconds)

    out = os.path.join(work, 'out')
    for _ in range(a.runs):
        for jobs in (1, 4):
            note(('workers', jobs), timed([kestra, 'decode', scan, '--out-dir', out, '--format', 'pbm', '-q', '-f',
                                           '-j', str(jobs)], clean=out))
        for command in (['check', '-q'], ['info'], ['decode', '-q', '-f', '--format', 'pbm', '--out-dir', out]):
            for count in (500, 4000):
                note((command[0], count), timed([kestra] + command + [os.path.join(work, 'pages%d.tif' % count)],
                                                clean=out if command[0] == 'decode' else None))

    print('| run | time | figure |')
    print('|---|---:|---:|')
    print('| 500-page PDF, -j 1 | %.2f s | |' % best[('workers', 1)])
    print('| 500-page PDF, -j 4 | %.2f s | %.2fx faster |' % (best[('workers', 4)],
                                                           best[('workers', 1)] / best[('workers', 4)]))
    for command in ('check', 'info', 'decode'):
        per = [best[(command, n)] / n for n in (500, 4000)]
        print('| %s, 500 and 4000 pages | %.3f s, %.3f s | %.2f per page |' % (
            command, best[(command, 500)], best[(command, 4000)], per[1] / per[0]))
    print('\n%d cores seen (os.sched_getaffinity); fastest of %d runs each.' % (len(os.sched_getaffinity(0)), a.runs))


if __name__ == '__main__':
    main()
