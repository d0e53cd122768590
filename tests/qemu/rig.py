"""The boot-test rig: packs probe kernels into images, starts qemu-system-arm
with them the way a boot loader or firmware would, and reads what the probe
reports.

A case is a function registered with @case (or a row of a table, with
case_of); it raises Failure (through check()) when what it sees is not what
it expected. run_case() gives each case a folder of its own for the files it
makes, kept for a look afterwards.
"""
import contextlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path[:0] = [os.path.join(TOP, "tools"), os.path.join(TOP, "tests", "probe"), HERE]
import image_check  # noqa: E402
import make_probe  # noqa: E402
import section_map  # noqa: E402
import tovra_pack  # noqa: E402
from elftools.elf.elffile import ELFFile  # noqa: E402

RAM = 0x40000000
# A report line may follow other output on its line (firmware consoles do not
# always end theirs).
UART_LINE = re.compile(r"(?:^|\s)(probe|loader): (\S+)(.*)$")
REPORT_FIELD = re.compile(r'\s*(\w+)=(0x[0-9a-f]+|"(?:[^"\\]|\\.)*"|\[[0-9a-f]*\])')
TEXT_ESCAPE = re.compile(r"\\(x[0-9a-f]{2}|.)")
PROBE_WORK_SIZE = 0x3000
QEMU = ["qemu-system-arm", "-nographic", "-nic", "none", "-monitor", "none",
        "-semihosting-config", "enable=on,target=native"]
QEMU_ENV = dict(os.environ, QEMU_AUDIO_DRV="none")
CASES = {}


class Failure(Exception):
    pass


def check(holds, message):
    if not holds:
        raise Failure(message)


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def case_of(name, body, *args, **options):
    """Registers the case name, which runs body(c, *args, **options): one row
    of a table of cases."""
    def run(c):
        body(c, *args, **options)
    run.__name__ = name
    return case(run)


class Build:
    """Where the build put what the rig needs."""

    def __init__(self, build_dir):
        self.dir = build_dir
        target = os.path.join(build_dir, "target")
        self.objects = os.path.join(target, "image-objects.txt")
        self.script = os.path.join(target, "image.ld")
        self.probe_base = os.path.join(target, "probe-base.bin")
        self.loader = os.path.join(target, "loader.bin")


class Image:
    """A packed image: its bytes, its ELF's symbols and its layout."""

    def __init__(self, path, elf_path, kernel_size):
        self.path = path
        self.kernel_size = kernel_size
        with open(path, "rb") as f:
            self.data = f.read()
        self.symbols = image_check.elf_symbols(elf_path)
        with open(elf_path, "rb") as f:
            bss = ELFFile(f).get_section_by_name(".bss")
            self.bss_end = bss["sh_addr"] + bss["sh_size"]
        self.stack_end = self.bss_end + 0x1000
        self.heap_end = self.stack_end + 0x10000

    def sym(self, name):
        return self.symbols[name]

    def destination(self, kernel_address):
        """Where the image copies itself for a kernel at kernel_address."""
        return image_check.copy_destination(kernel_address, self.kernel_size)

    def source(self, load_address):
        """The first byte the image copies, as an offset into the image: the
        32-byte boundary at or below the running boot_restart."""
        return ((load_address + self.sym("boot_restart")) & ~0x1F) - load_address

    def writes_of(self, first, last, register):
        """The MCR instructions between the symbols first and last that
        write the CP15 register at register = (opc1, CRn, CRm, opc2), as
        [(link address, number of the source register)]."""
        opc1, crn, crm, opc2 = register
        want = 0x0E000F10 | opc1 << 21 | crn << 16 | opc2 << 5 | crm
        found = []
        for address in range(self.sym(first), self.sym(last), 4):
            word, = struct.unpack_from("<I", self.data, address)
            if word & 0x0FFF0FFF == want and word >> 28 != 0xF:
                found.append((address, (word >> 12) & 15))
        return found

    def moved_base(self, kernel_address, load_address):
        """The load address of the copy the image makes of itself."""
        return image_check.copy_load_address(load_address, kernel_address, self.kernel_size,
                                             self.sym("boot_restart"))


class Case:
    """What a running case has: the build and a folder for its files."""

    def __init__(self, build, workdir):
        self.build = build
        self.work = workdir
        self.log = []

    def file(self, name):
        return os.path.join(self.work, name)

    def say(self, text):
        self.log.append(text)
        print(text, flush=True)

    def probe(self, size, watch=(0, 0), name="probe.bin", seed=1, semihosting_output=False, tail=b"",
              fill=make_probe.body):
        with open(self.build.probe_base, "rb") as f:
            base = f.read()
        data = make_probe.make(base, size, seed=seed, watch=watch, semihosting_output=semihosting_output,
                               fill=fill, tail=tail)
        path = self.file(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def pack(self, kernel_path, name="image.img", stream=None):
        path = self.file(name)
        elf = path + ".elf"
        tovra_pack.pack(kernel_path, path, self.build.objects, self.build.script,
                        kernel_bss=PROBE_WORK_SIZE, elf_out=elf, stream=stream)
        return Image(path, elf, os.path.getsize(kernel_path))

    def probe_image(self, size, name="image.img", **options):
        """A probe of size bytes (options as probe's), packed."""
        return self.pack(self.probe(size, name=name + ".probe", **options), name=name)

    def settled(self, make, wanted, value):
        """An image that depends on its own layout: make(value) packs one,
        wanted(image) gives the value its layout asks for; packed again
        until the two agree."""
        for _ in range(4):
            image = make(value)
            if wanted(image) == value:
                return image
            value = wanted(image)
        raise Failure("the layout does not settle")

    def probe_image_watching(self, size, watch_of, **options):
        """A probe image whose watch range, watch_of(image), depends on the
        image's own layout."""
        return self.settled(lambda watch: self.probe_image(size, watch=watch, **options), watch_of, (0, 0))

    def loader(self, entry, psr=0xD3, r0=0, r1=0, r2=0, stack=0x5FFF0000, mmu=False, quiet=False,
               tables=0x5FF00000, name="loader.bin", hyp_dirty=False):
        """The test boot loader with its parameter block filled in: it enters
        entry with r0-r2 and the CPSR control byte psr (mode HYP: stays in
        HYP), after turning the MMU on when mmu is set; quiet on machines
        without the virt board's UART. hyp_dirty: in HYP mode it first puts
        other values than QEMU's reset ones in the registers that the image's
        hypervisor stub must set, unmasks A, I and F, and reports the
        registers on a "loader: hyp-registers" line."""
        with open(self.build.loader, "rb") as f:
            data = bytearray(f.read())
        magic, = struct.unpack_from("<I", data, 0x20)
        check(magic == 0x444C5654, "loader.bin has no parameter block")
        flags = (1 if mmu else 0) | (2 if quiet else 0) | (4 if hyp_dirty else 0)
        struct.pack_into("<9I", data, 0x20, magic, entry, r0, r1, r2, psr, stack, flags, tables)
        path = self.file(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def qemu(self, args, timeout=30):
        """Runs qemu-system-arm with args; returns (status, UART output)."""
        cmd = QEMU + args
        self.say("$ " + " ".join(cmd))
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=QEMU_ENV)
        except subprocess.TimeoutExpired as e:
            self.say((e.stdout or b"").decode(errors="replace"))
            raise Failure("qemu did not end within %d s" % timeout)
        # Semihosting console output comes on stderr, the UART's on stdout.
        out = (r.stdout + r.stderr).decode(errors="replace").replace("\r", "")
        self.say(out)
        self.say("(exit status %d)" % r.returncode)
        return r.returncode, out

    def under_gdb(self, args, gdb_commands, timeout, wait_for_exit=False):
        """Starts qemu-system-arm with args stopped, with its gdb stub, and runs
        gdb-multiarch with gdb_commands (after "target remote"; "-x FILE"
        works too). Unless wait_for_exit, the machine is stopped once gdb is
        done. Returns (gdb's output, qemu's status or None, the machine's
        output)."""
        out_path = self.file("uart.txt")
        status = None
        with socket_path("gdb.sock") as sock:
            cmd = QEMU + ["-S", "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0" % sock,
                          "-gdb", "chardev:gdb0"] + args
            self.say("$ " + " ".join(cmd))
            with open(out_path, "wb") as out:
                q = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     env=QEMU_ENV)
            try:
                wait_for_socket(sock, q)
                g = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-ex", "set architecture arm",
                                    "-ex", "target remote %s" % sock] + gdb_commands,
                                   capture_output=True, text=True, timeout=timeout)
                if wait_for_exit:
                    status = q.wait(timeout=30)
            finally:
                stop(q)
        with open(out_path, "rb") as f:
            output = f.read().decode(errors="replace")
        self.say(output)
        return g.stdout + g.stderr, status, output

    def traced(self, args, points, until=(), timeout=120):
        """Runs qemu-system-arm with args under gdb to its end. At each
        address of points ({address: name}; hardware breakpoints, so the
        product is not changed) it notes r0-r12, sp, lr and the CPSR; once
        the machine reaches an address of until, it notes nothing more.
        Returns ([(name,
        {register: value})] in the order reached, qemu's status, the
        machine's output)."""
        names = ["r%d" % i for i in range(13)] + ["sp", "lr", "cpsr"]
        lines = ["set pagination off", "set confirm off"]
        for address, name in sorted(points.items()):
            lines += ["hbreak *0x%x" % address, "commands", "silent",
                      'printf "trace %s %s\\n", %s' % (name, " ".join("%s=%%x" % n for n in names),
                                                       ", ".join("$" + n for n in names)),
                      "continue", "end"]
        for address in until:
            lines += ["hbreak *0x%x" % address, "commands", "silent", "delete", "continue", "end"]
        script = self.file("trace.gdb")
        with open(script, "w") as f:
            f.write("\n".join(lines + ["continue"]) + "\n")
        trace, status, output = self.under_gdb(args, ["-x", script], timeout=timeout, wait_for_exit=True)
        with open(self.file("trace.txt"), "w") as f:
            f.write(trace)
        hits = [(m.group(1), {k: int(v, 16) for k, v in re.findall(r"(\w+)=([0-9a-f]+)", m.group(2))})
                for m in re.finditer(r"^trace (\S+)(.*)$", trace, re.M)]
        return hits, status, output

    def halted(self, args, stops, timeout=60):
        """Runs qemu-system-arm with args under gdb until the machine reaches
        one of the addresses in stops (hardware breakpoints: the product is
        not changed); returns (pc, r0, the text at r0, UART output)."""
        gdb = []
        for address in stops:
            gdb += ["-ex", "hbreak *0x%x" % address]
        gdb += ["-ex", "continue",
                "-ex", "printf \"pc=%x\\n\", $pc",
                "-ex", "printf \"r0=%x\\n\", $r0",
                "-ex", "printf \"text=%s\\n\", (char *)$r0"]
        try:
            trace, _, uart = self.under_gdb(args, gdb, timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the machine did not reach any of 0x%s within %d s"
                          % (", 0x".join("%x" % a for a in stops), timeout))
        self.say(trace)
        found = dict(re.findall(r"^(pc|r0|text)=(.*)$", trace, re.M))
        check("pc" in found and "r0" in found, "the machine stopped without reaching a breakpoint")
        return int(found["pc"], 16), int(found["r0"], 16), found.get("text"), uart


@contextlib.contextmanager
def socket_path(name):
    """A path for a unix socket, in a short temporary folder (a socket's path
    is short; a case's folder may lie deep), removed afterwards."""
    folder = tempfile.mkdtemp(prefix="tovra-")
    try:
        yield os.path.join(folder, name)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def wait_for_socket(path, process):
    """Waits up to 5 s for process to open its socket at path; whether it
    did."""
    for _ in range(100):
        if os.path.exists(path) or process.poll() is not None:
            break
        time.sleep(0.05)
    return os.path.exists(path)


def stop(process):
    """Ends process if it still runs: asked first, killed after 5 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def zeros(size, seed):
    """A probe body of zeros: quick to pack however long."""
    return bytes(size)


def line_addresses(start, end, line):
    """The addresses of the cache lines of line bytes that hold a byte of
    [start, end), an end of 0 meaning 4 GiB."""
    first, last = start & ~(line - 1), ((end - 1) & 0xFFFFFFFF) & ~(line - 1)
    return list(range(first, last + 1, line))


def device_tree(path, source, padding=0):
    """Compiles the device-tree source text into a blob at path, with padding
    bytes of free space at its end; the source stays beside it, as PATH.dts."""
    with open(path + ".dts", "w") as f:
        f.write(source)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-p", str(padding), "-o", path, path + ".dts"],
                   check=True)
    return path


def virt(cpu="cortex-a15", memory=512, options=""):
    machine = "virt" + ("," + options if options else "")
    return ["-M", machine, "-cpu", cpu, "-m", str(memory)]


def place(path, address):
    return ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, address)]


def report_value(text):
    """A value of a report line: a number, a quoted text or [hex bytes]."""
    if text.startswith("0x"):
        return int(text, 16)
    if text.startswith("["):
        return bytes.fromhex(text[1:-1])
    escape = lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x" else "\0" if m.group(1) == "0" else m.group(1)
    return TEXT_ESCAPE.sub(escape, text[1:-1])


def report_fields(rest):
    return {m.group(1): report_value(m.group(2)) for m in REPORT_FIELD.finditer(rest)}


class Report:
    """What the probe and the loader said, line by line. Values are numbers,
    texts or bytes, as the probe wrote them (see tests/probe/report.h)."""

    def __init__(self, output):
        self.sections = {}
        self.lists = {}
        self.loader_lines = []
        self.verdict = None
        self.failures = []
        for line in output.splitlines():
            m = UART_LINE.search(line.strip())
            if not m:
                continue
            who, word, rest = m.groups()
            if who == "loader":
                self.loader_lines.append(word + rest)
                continue
            if word in ("PASS", "done"):
                self.verdict = word
            elif word == "FAIL":
                self.failures.append(rest.strip())
            else:
                self.sections[word] = report_fields(rest)
                self.lists.setdefault(word, []).append(self.sections[word])

    def __getitem__(self, key):
        section, _, name = key.partition(".")
        check(section in self.sections and name in self.sections[section],
              "the probe did not report %s" % key)
        return self.sections[section][name]

    def has(self, section):
        return section in self.sections

    def all(self, section):
        """Every line of a section that the probe reports more than once."""
        return self.lists.get(section, [])

    def chosen(self):
        """The properties of /chosen in their order: name -> value bytes
        (None for a value too long to show: its size and crc are in
        all("chosen-prop"))."""
        return {p["name"]: p.get("bytes") for p in self.all("chosen-prop")}

    def memory_map(self):
        """The final memory map's descriptors: type, phys, virt, pages, attr."""
        return self.all("mmap-desc")

    def config_tables(self):
        """The system table's configuration tables: guid (text), address (as
        found) and phys (a converted pointer taken back to physical)."""
        return self.all("config")

    def config_table(self, guid):
        found = [t for t in self.config_tables() if t["guid"] == guid]
        return found[0] if found else None


def passed(report, status, not_entered="the probe was never entered"):
    """The probe ran and passed its own checks, and the machine ended with
    status 0; returns the report."""
    check(report.has("entered"), not_entered)
    check(not report.failures, "the probe failed: " + "; ".join(report.failures))
    check(report.verdict == "PASS" and status == 0, "the probe did not pass (status %s)" % status)
    return report


def booted(c, status, output):
    """The probe's report of a run that passed."""
    return passed(Report(output), status)


def expect(report, key, want):
    got = report[key]
    check(got == want, "%s is 0x%x, expected 0x%x" % (key, got, want))


def expect_section_map(report, kernel_address, code_address):
    """The image had the MMU and caches on with its own section map while it
    decompressed: TTBR0, DACR and TTBCR as it set them, the instruction cache
    still on, and the map below the kernel as the rules give it for the code
    at code_address (where build_section_map ran)."""
    table = section_map.table_address(kernel_address)
    expect(report, "system.ttbr0", table)
    expect(report, "system.dacr", 0xFFFFFFFD)
    check(report["system.ttbcr"] & 0x80000017 == 0, "TTBCR is 0x%x" % report["system.ttbcr"])
    check(report["system.sctlr"] & 0x1000, "the instruction cache is off: the caches never came on")
    expect(report, "map.table", table)
    got = [(r["first"], r["last"], r["attr"]) for r in report.all("map-run")]
    want = section_map.runs(section_map.entries(kernel_address, code_address, section_map.RAM_BITS_V7))
    check(got == want, "section map %s, expected %s" % (section_map.describe(got), section_map.describe(want)))


def run_case(name, build_dir):
    work = os.path.join(build_dir, "tests", "qemu", "work", name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    c = Case(Build(build_dir), work)
    try:
        CASES[name](c)
    except Failure as e:
        print("FAIL: %s: %s" % (name, e))
        return 1
    except Exception:
        traceback.print_exc()
        print("FAIL: %s (error)" % name)
        return 1
    print("PASS: %s" % name)
    return 0


def main():
    import argparse
    p = argparse.ArgumentParser(description="Boot tests in qemu-system-arm.")
    p.add_argument("--build", default=os.environ.get("TOVRA_BUILD", os.path.join(TOP, "build")))
    p.add_argument("--list", action="store_true", help="list the cases")
    p.add_argument("cases", nargs="*")
    a = p.parse_args()
    if a.list:
        print("\n".join(CASES))
        return 0
    status = 0
    for name in a.cases or list(CASES):
        if name not in CASES:
            print("no such case: %s" % name)
            return 2
        status |= run_case(name, os.path.abspath(a.build))
    return status
