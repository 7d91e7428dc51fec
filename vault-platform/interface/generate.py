#!/usr/bin/python3
"""Reads the interface definition (vault_platform.iface) and writes what both
sides of the boundary derive from it.

  generate.py <iface> checksums <out.h>          C header: contract version and
                                                 one 16-bit checksum per function
  generate.py <iface> entries-h <out.h>          C header: every exported entry
                                                 and the callback tables
  generate.py <iface> entries-cpp <out.cpp>      the core's definitions of them
  generate.py <iface> core <out.hpp> <out.cpp>   the core's record and enum codecs
  generate.py <iface> host <out.hpp> <out.cpp>   the host's records and codecs
  generate.py <iface> host-contract <out.hpp>    the checksums in start-up check order
  generate.py <iface> host-proxy <out.hpp> <out.cpp>
                                                 the core object proxy's operations
  generate.py <iface> host-protocol <out.hpp>    the host's abstract interface of
                                                 the core object's operations
  generate.py <iface> host-samples <out.hpp>     the same for the host's types
  generate.py <iface> core-samples <out.hpp>     an example value of every
                                                 record and enum, for the tests
  generate.py <iface> host-mirrors <out.hpp> <out.cpp>
                                                 the mirror classes of core-held
                                                 callback objects
  generate.py <iface> golden <out>               the golden file of the boundary
  generate.py <iface> canonical                  prints every function's
                                                 checksum and canonical text

Only the standard library is used; the build runs it under /usr/bin/python3.
"""

import hashlib
import re
import sys

PRIMITIVES = ("u8", "u32", "u64", "bool", "string", "bytes")


class Fail(Exception):
    pass


# ---- the model -------------------------------------------------------------


class Type:
    """A parsed type: kind is a primitive name, "option", "list" or "named"."""

    def __init__(self, kind, inner=None, name=None):
        self.kind, self.inner, self.name = kind, inner, name

    def __repr__(self):
        if self.kind in ("option", "list"):
            return "%s<%r>" % (self.kind, self.inner)
        return self.name if self.kind == "named" else self.kind


class Field:
    def __init__(self, name, type_, secret=False):
        self.name, self.type, self.secret = name, type_, secret


class Record:
    def __init__(self, name):
        self.name, self.fields = name, []


class Case:
    def __init__(self, name, fields):
        self.name, self.fields = name, fields


class Enum:
    def __init__(self, name):
        self.name, self.cases = name, []

    @property
    def plain(self):
        return all(not c.fields for c in self.cases)


class Function:
    def __init__(self, owner, kind, name, args, result, result_secret, throws):
        self.owner, self.kind, self.name = owner, kind, name
        self.args, self.result, self.result_secret, self.throws = args, result, result_secret, throws

    def c_name(self):
        o = self.owner.lower()
        if self.kind == "constructor":
            return "vault_platform_checksum_constructor_%s_%s" % (o, self.name)
        return "vault_platform_checksum_method_%s_%s" % (o, self.name)


class Interface:
    def __init__(self):
        self.contract = None
        self.enums, self.records = {}, {}
        self.order = []  # enums and records in file order
        self.object_name, self.functions = None, []  # core object's, in order
        self.callbacks = {}  # name -> [Function] in slot order

    def named(self, name):
        return self.enums.get(name) or self.records.get(name)


def parse_type(text, where):
    text = text.strip()
    m = re.fullmatch(r"(option|list)<(.+)>", text)
    if m:
        return Type(m.group(1), parse_type(m.group(2), where))
    if text in PRIMITIVES:
        return Type(text)
    if re.fullmatch(r"[A-Z]\w*", text):
        return Type("named", name=text)
    raise Fail("%s: unknown type %r" % (where, text))


def parse_typed(text, where):
    """"<type>" or "<type> secret"."""
    text = text.strip()
    secret = text.endswith(" secret")
    if secret:
        text = text[: -len(" secret")]
    return parse_type(text, where), secret


def split_args(text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


def parse_fields(text, where):
    out = []
    for a in split_args(text):
        m = re.fullmatch(r"([a-z]\w*): (.+)", a)
        if not m:
            raise Fail("%s: bad field %r" % (where, a))
        t, secret = parse_typed(m.group(2), where)
        out.append(Field(m.group(1), t, secret))
    return out


FN_RE = re.compile(r"(fn|constructor) ([a-z]\w*)\((.*)\)(?: -> (.+?))?( throws)?")


def parse(path):
    iface = Interface()
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for lineno, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].strip()
        where = "%s:%d" % (path, lineno)
        if not line:
            continue
        words = line.split()
        if words[0] == "contract":
            iface.contract = int(words[1])
            current = None
        elif words[0] in ("enum", "record", "object", "callback"):
            name = words[1]
            if iface.named(name) or name in iface.callbacks or name == iface.object_name:
                raise Fail("%s: %s defined twice" % (where, name))
            if words[0] == "enum":
                current = Enum(name)
                iface.enums[name] = current
                iface.order.append(current)
            elif words[0] == "record":
                current = Record(name)
                iface.records[name] = current
                iface.order.append(current)
            elif words[0] == "object":
                iface.object_name = name
                current = ("object", name)
            else:
                iface.callbacks[name] = []
                current = ("callback", name)
        elif isinstance(current, Enum):
            m = re.fullmatch(r"([A-Z]\w*)(?:\((.*)\))?", line)
            if not m:
                raise Fail("%s: bad case %r" % (where, line))
            current.cases.append(Case(m.group(1), parse_fields(m.group(2) or "", where)))
        elif isinstance(current, Record):
            current.fields.extend(parse_fields(line, where))
        elif isinstance(current, tuple):
            m = FN_RE.fullmatch(line)
            if not m:
                raise Fail("%s: bad function %r" % (where, line))
            kind, name, args, result, throws = m.groups()
            result_t, result_secret = (None, False)
            if result and result != "handle":
                result_t, result_secret = parse_typed(result, where)
            fn = Function(current[1], kind, name, parse_fields(args, where), result_t, result_secret, bool(throws))
            if current[0] == "object":
                iface.functions.append(fn)
            else:
                iface.callbacks[current[1]].append(fn)
        else:
            raise Fail("%s: unexpected %r" % (where, line))
    check(iface)
    return iface


def check(iface):
    def walk(t, where):
        if t.kind in ("option", "list"):
            walk(t.inner, where)
        elif t.kind == "named" and not iface.named(t.name) and t.name not in iface.callbacks:
            raise Fail("%s: unknown type %s" % (where, t.name))

    for item in iface.order:
        fields = item.fields if isinstance(item, Record) else [f for c in item.cases for f in c.fields]
        for f in fields:
            walk(f.type, item.name)
            if f.type.kind == "named" and f.type.name in iface.callbacks:
                raise Fail("%s: a callback object cannot be a field" % item.name)
    for fn in all_functions(iface):
        for a in fn.args:
            walk(a.type, fn.name)
        if fn.result:
            walk(fn.result, fn.name)
    if iface.contract is None:
        raise Fail("no contract version")


def all_functions(iface):
    """Every function with a checksum, in the host's contract-check order:
    the core object's constructor and operations, then each callback's."""
    out = list(iface.functions)
    for fns in iface.callbacks.values():
        out.extend(fns)
    return out


# ---- checksums -------------------------------------------------------------


def canonical_type(iface, t):
    if t.kind == "option":
        return "option<%s>" % canonical_type(iface, t.inner)
    if t.kind == "list":
        return "list<%s>" % canonical_type(iface, t.inner)
    if t.kind != "named":
        return t.kind
    if t.name in iface.callbacks:
        return "callback %s" % t.name
    item = iface.named(t.name)
    if isinstance(item, Record):
        inner = ",".join("%s:%s" % (f.name, canonical_type(iface, f.type)) for f in item.fields)
        return "%s{%s}" % (item.name, inner)
    cases = []
    for c in item.cases:
        if c.fields:
            cases.append("%s(%s)" % (c.name, ",".join("%s:%s" % (f.name, canonical_type(iface, f.type)) for f in c.fields)))
        else:
            cases.append(c.name)
    return "%s[%s]" % (item.name, ",".join(cases))


def canonical(iface, fn):
    args = ",".join("%s:%s" % (a.name, canonical_type(iface, a.type)) for a in fn.args)
    if fn.kind == "constructor":
        result = "handle"
    else:
        result = canonical_type(iface, fn.result) if fn.result else "none"
    text = "%s.%s%s(%s)->%s" % (fn.owner, "constructor." if fn.kind == "constructor" else "", fn.name, args, result)
    if fn.throws:
        text += "!" + canonical_type(iface, Type("named", name="PlatformError"))
    return text


def checksum(iface, fn):
    return int.from_bytes(hashlib.sha256(canonical(iface, fn).encode("utf-8")).digest()[:2], "big")


def emit_checksums(iface, out):
    fns = all_functions(iface)
    lines = [
        "/* Generated by vault-platform/interface/generate.py from vault_platform.iface. */",
        "#ifndef VAULT_PLATFORM_CHECKSUMS_H",
        "#define VAULT_PLATFORM_CHECKSUMS_H",
        "",
        "#include <stdint.h>",
        "",
        "#define VAULT_PLATFORM_CONTRACT_VERSION UINT32_C(%d)" % iface.contract,
        "#define VAULT_PLATFORM_CHECKSUM_COUNT %d" % len(fns),
        "",
    ]
    for fn in fns:
        lines.append("#define %s_VALUE UINT16_C(0x%04x)" % (fn.c_name().upper(), checksum(iface, fn)))
    lines += [
        "",
        "/* X(function name, checksum) for every function, in contract-check order. */",
        "#define VAULT_PLATFORM_CHECKSUMS(X) \\",
    ]
    for i, fn in enumerate(fns):
        sep = " \\" if i + 1 < len(fns) else ""
        lines.append("    X(%s, %s_VALUE)%s" % (fn.c_name(), fn.c_name().upper(), sep))
    lines += ["", "#endif", ""]
    write(out, "\n".join(lines))


# ---- the exported entries (C declarations) -------------------------------

C_SCALARS = {"u8": "uint8_t", "u32": "uint32_t", "u64": "uint64_t", "bool": "int8_t"}


def c_arg_type(iface, t):
    """Top-level argument form: scalars by value, a callback object as its
    handle, everything else as a CallBuffer."""
    if t.kind in C_SCALARS:
        return C_SCALARS[t.kind]
    if t.kind == "named" and t.name in iface.callbacks:
        return "uint64_t"
    return "CallBuffer"


def c_result_type(fn):
    if fn.kind == "constructor":
        return "uint64_t"
    if fn.result is None:
        return "void"
    return C_SCALARS.get(fn.result.kind, "CallBuffer")


def c_slot_result_type(fn):
    """The result slot a callback operation writes into."""
    if fn.result is None:
        return "uint8_t"
    return C_SCALARS.get(fn.result.kind, "CallBuffer")


def entry_name(fn):
    o = fn.owner.lower()
    if fn.kind == "constructor":
        return "vault_platform_fn_constructor_%s_%s" % (o, fn.name)
    return "vault_platform_fn_method_%s_%s" % (o, fn.name)


def c_params(iface, fn, lead=("uint64_t handle",)):
    return list(lead) + ["%s %s" % (c_arg_type(iface, a.type), a.name) for a in fn.args]


def emit_entries_h(iface, out):
    o = iface.object_name.lower()
    L = [
        "/* Generated by vault-platform/interface/generate.py from vault_platform.iface:",
        " * the core's exported entries and the host's callback tables. Included by",
        " * vault_platform.h after the plain structures. */",
        "#ifndef VAULT_PLATFORM_ENTRIES_H",
        "#define VAULT_PLATFORM_ENTRIES_H",
        "",
        "#ifdef __cplusplus",
        'extern "C" {',
        "#endif",
        "",
        "/* The core object. A handle is even and never 0; each entry consumes the",
        " * reference it is passed, on every path. */",
    ]
    for fn in iface.functions:
        if fn.kind == "constructor":
            params = ["%s %s" % (c_arg_type(iface, a.type), a.name) for a in fn.args]
            L.append("VAULT_PLATFORM_EXPORT uint64_t %s(%s, CallStatus* status) VAULT_PLATFORM_NOEXCEPT;"
                     % (entry_name(fn), ", ".join(params)))
    L.append("VAULT_PLATFORM_EXPORT uint64_t vault_platform_fn_clone_%s(uint64_t handle, CallStatus* status)"
             " VAULT_PLATFORM_NOEXCEPT;" % o)
    L.append("VAULT_PLATFORM_EXPORT void vault_platform_fn_free_%s(uint64_t handle, CallStatus* status)"
             " VAULT_PLATFORM_NOEXCEPT;" % o)
    L.append("")
    for fn in iface.functions:
        if fn.kind == "constructor":
            continue
        L.append("VAULT_PLATFORM_EXPORT %s %s(%s, CallStatus* status) VAULT_PLATFORM_NOEXCEPT;"
                 % (c_result_type(fn), entry_name(fn), ", ".join(c_params(iface, fn))))
    L.append("")
    L.append("/* Callback tables: slot 0 free, slot 1 clone, then the operations in order.")
    L.append(" * An operation slot takes the host handle, the lowered arguments (each buffer")
    L.append(" * handed over), the preset result slot and the preset status. */")
    for name, fns in iface.callbacks.items():
        L.append("typedef struct %sCallbackTable {" % name)
        L.append("    void (*free)(uint64_t handle);")
        L.append("    uint64_t (*clone)(uint64_t handle);")
        for fn in fns:
            params = c_params(iface, fn) + ["%s* result" % c_slot_result_type(fn), "CallStatus* status"]
            L.append("    void (*%s)(%s);" % (fn.name, ", ".join(params)))
        L.append("} %sCallbackTable;" % name)
        L.append("")
    L.append("/* Registration, once at start-up; the table must outlive the process's calls. */")
    for name in iface.callbacks:
        L.append("VAULT_PLATFORM_EXPORT void vault_platform_fn_init_callback_vtable_%s(const %sCallbackTable* table)"
                 " VAULT_PLATFORM_NOEXCEPT;" % (name.lower(), name))
    L.append("")
    L.append("/* Core-held callback objects (even handles; an odd handle calls the host's own")
    L.append(" * table through a fresh proxy). */")
    for name, fns in iface.callbacks.items():
        n = name.lower()
        L.append("VAULT_PLATFORM_EXPORT uint64_t vault_platform_fn_clone_%s(uint64_t handle, CallStatus* status)"
                 " VAULT_PLATFORM_NOEXCEPT;" % n)
        L.append("VAULT_PLATFORM_EXPORT void vault_platform_fn_free_%s(uint64_t handle, CallStatus* status)"
                 " VAULT_PLATFORM_NOEXCEPT;" % n)
        for fn in fns:
            res = c_result_type(fn)
            L.append("VAULT_PLATFORM_EXPORT %s vault_platform_fn_method_%s_%s(%s, CallStatus* status)"
                     " VAULT_PLATFORM_NOEXCEPT;" % (res, n, fn.name, ", ".join(c_params(iface, fn))))
        L.append("")
    L.append("/* Contract checksums, one per function (values in checksums.h). */")
    for fn in all_functions(iface):
        L.append("VAULT_PLATFORM_EXPORT uint16_t %s(void) VAULT_PLATFORM_NOEXCEPT;" % fn.c_name())
    L += ["", "#ifdef __cplusplus", "}", "#endif", "", "#endif", ""]
    write(out, "\n".join(L))


def entry_arg(iface, a):
    """The owner that reads one argument inside the entry template."""
    t = a.type
    if t.kind in ("u8", "u32", "u64"):
        return "Scalar<%s>{%s}" % (CORE_TYPES[t.kind], a.name)
    if t.kind == "bool":
        return 'Boolean{"%s", %s}' % (a.name, a.name)
    if t.kind == "string":
        return 'Text{"%s", %s}' % (a.name, a.name)
    if t.kind == "bytes" and a.secret:
        return 'SecretBytes{"%s", %s}' % (a.name, a.name)
    if t.kind == "named" and t.name in iface.callbacks:
        return 'Object<%s>{"%s", %s}' % (t.name, a.name, a.name)
    return 'Encoded<%s>{"%s", %s}' % (core_type(t), a.name, a.name)


def emit_entries_cpp(iface, out):
    L = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface:",
        "// every exported operation entry, each one call of the entry template.",
        '#include "vault-platform/src/ffi/entry.hpp"',
        "",
        "using namespace vault_platform;",
        "using namespace vault_platform::ffi;",
        "",
        'extern "C" {',
        "",
    ]

    def entry(fn, target_type, take, fname):
        ret = c_result_type(fn)
        params = ", ".join(c_params(iface, fn) + ["CallStatus* status"])
        args = "".join(",\n        " + entry_arg(iface, a) for a in fn.args)
        L.append("%s %s(%s) VAULT_PLATFORM_NOEXCEPT {" % (ret, fname, params))
        L.append('    return run<%s>(%s, "%s", status,' % (ret, take, target_type))
        L.append("        [](%s& o, auto&&... a) { return o.%s(std::forward<decltype(a)>(a)...); }%s);"
                 % (target_type, fn.name, args))
        L.append("}")
        L.append("")

    for fn in iface.functions:
        if fn.kind == "constructor":
            continue
        entry(fn, iface.object_name, "platforms().take(handle)", entry_name(fn))
    for name, fns in iface.callbacks.items():
        for fn in fns:
            entry(fn, name, "take_callback<%s>(handle)" % name,
                  "vault_platform_fn_method_%s_%s" % (name.lower(), fn.name))
    L += ['}  // extern "C"', ""]
    write(out, "\n".join(L))


# ---- shared C++ helpers ----------------------------------------------------


def camel(name):
    head, *rest = name.split("_")
    return head + "".join(p[:1].upper() + p[1:] for p in rest)


def lower_camel(name):
    return name[:1].lower() + name[1:]


def write(path, text):
    try:
        if open(path, encoding="utf-8").read() == text:
            return  # keep the timestamp: nothing to rebuild
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def all_types(iface):
    """Every distinct type used by a record, enum or function, inner first."""
    seen, out = set(), []

    def add(t):
        if t.kind in ("option", "list"):
            add(t.inner)
        if t.kind == "named" and t.name in iface.callbacks:
            return
        key = repr(t)
        if key not in seen:
            seen.add(key)
            out.append(t)

    for item in iface.order:
        add(Type("named", name=item.name))
        fields = item.fields if isinstance(item, Record) else [f for c in item.cases for f in c.fields]
        for f in fields:
            add(f.type)
    for fn in all_functions(iface):
        for a in fn.args:
            add(a.type)
        if fn.result:
            add(fn.result)
    return out


# ---- the core's codecs -----------------------------------------------------

CORE_TYPES = {
    "u8": "std::uint8_t",
    "u32": "std::uint32_t",
    "u64": "std::uint64_t",
    "bool": "bool",
    "string": "std::string",
    "bytes": "Bytes",
}


def core_type(t):
    if t.kind == "option":
        return "std::optional<%s>" % core_type(t.inner)
    if t.kind == "list":
        return "std::vector<%s>" % core_type(t.inner)
    if t.kind == "named":
        return t.name
    return CORE_TYPES[t.kind]


def emit_core(iface, out_hpp, out_cpp):
    h = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface.",
        "#pragma once",
        "",
        '#include "vault-platform/src/wire.hpp"',
        "",
        "namespace vault_platform::wire {",
        "",
    ]
    c = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface.",
        '#include "vault-platform/src/wire_records.hpp"',
        "",
        "#include <string>",
        "#include <utility>",
        "",
        "namespace vault_platform::wire {",
        "",
    ]
    for item in iface.order:
        n = item.name
        h.append("template <>")
        h.append("struct Codec<%s> {" % n)
        h.append("    static WResult<%s> read(Reader& r);" % n)
        h.append("    static void write(Writer& w, const %s& v);" % n)
        h.append("};")
        h.append("")
        if isinstance(item, Record):
            core_record(item, c)
        elif item.plain:
            core_plain_enum(item, c)
        elif len(item.cases) == 1:
            core_single_case(item, c)
        else:
            core_variant_enum(item, c)
    names = [item.name for item in iface.order]
    h.append("// X(type) for every record and enum of the interface, in definition order.")
    h.append("#define VAULT_WIRE_TYPES(X) \\")
    for i, n in enumerate(names):
        h.append("    X(%s)%s" % (n, " \\" if i + 1 < len(names) else ""))
    h.append("")
    h.append("// The same types as one comma-separated list.")
    h.append("#define VAULT_WIRE_TYPE_LIST %s" % ", ".join(names))
    h.append("")
    h.append("}  // namespace vault_platform::wire")
    h.append("")
    c.append("}  // namespace vault_platform::wire")
    c.append("")
    write(out_hpp, "\n".join(h))
    write(out_cpp, "\n".join(c))


def core_reads(fields, c, prefix="f"):
    for i, f in enumerate(fields):
        c.append("    auto %s%d = Codec<%s>::read(r);" % (prefix, i, core_type(f.type)))
        c.append("    if (!%s%d) return std::unexpected(std::move(%s%d.error()));" % (prefix, i, prefix, i))


def core_record(rec, c):
    n = rec.name
    # The struct in records.hpp must be exactly this list: same names and
    # types (asserted), same order (designated initializers), same count
    # (structured binding).
    for f in rec.fields:
        c.append("static_assert(std::is_same_v<decltype(%s::%s), %s>);" % (n, f.name, core_type(f.type)))
    binding = ", ".join("b%d" % i for i in range(len(rec.fields)))
    c.append("[[maybe_unused]] static void check_%s_has_%d_fields(const %s& v) {" % (n, len(rec.fields), n))
    c.append("    [[maybe_unused]] const auto& [%s] = v;" % binding)
    c.append("}")
    c.append("")
    c.append("WResult<%s> Codec<%s>::read(Reader& r) {" % (n, n))
    core_reads(rec.fields, c)
    inits = ", ".join(".%s = std::move(*f%d)" % (f.name, i) for i, f in enumerate(rec.fields))
    c.append("    return %s{%s};" % (n, inits))
    c.append("}")
    c.append("")
    c.append("void Codec<%s>::write(Writer& w, const %s& v) {" % (n, n))
    for f in rec.fields:
        c.append("    Codec<%s>::write(w, v.%s);" % (core_type(f.type), f.name))
    c.append("}")
    c.append("")


def core_plain_enum(en, c):
    n = en.name
    for i, case in enumerate(en.cases, 1):
        c.append("static_assert(static_cast<int>(%s::%s) == %d);" % (n, case.name, i))
    c.append("")
    c.append("WResult<%s> Codec<%s>::read(Reader& r) {" % (n, n))
    c.append("    auto index = r.i32();")
    c.append("    if (!index) return std::unexpected(std::move(index.error()));")
    c.append("    if (*index < 1 || *index > %d) return invalid_enum(\"%s\", *index);" % (len(en.cases), n))
    c.append("    return static_cast<%s>(*index);" % n)
    c.append("}")
    c.append("")
    c.append("void Codec<%s>::write(Writer& w, const %s& v) { w.i32(static_cast<std::int32_t>(v)); }" % (n, n))
    c.append("")


def core_single_case(en, c):
    # A one-case enum carries its case's fields directly (PlatformError).
    n, case = en.name, en.cases[0]
    c.append("WResult<%s> Codec<%s>::read(Reader& r) {" % (n, n))
    c.append("    auto index = r.i32();")
    c.append("    if (!index) return std::unexpected(std::move(index.error()));")
    c.append("    if (*index != 1) return invalid_enum(\"%s\", *index);" % n)
    core_reads(case.fields, c)
    c.append("    return %s(%s);" % (n, ", ".join("std::move(*f%d)" % i for i in range(len(case.fields)))))
    c.append("}")
    c.append("")
    c.append("void Codec<%s>::write(Writer& w, const %s& v) {" % (n, n))
    c.append("    w.i32(1);")
    for f in case.fields:
        c.append("    Codec<%s>::write(w, v.%s);" % (core_type(f.type), f.name))
    c.append("}")
    c.append("")


def core_variant_enum(en, c):
    # An enum whose cases carry fields: `value` is a variant of one struct per
    # case, in case order (RecoveryConfirmOutcome).
    n = en.name
    for i, case in enumerate(en.cases):
        c.append(
            "static_assert(std::is_same_v<std::variant_alternative_t<%d, decltype(%s::value)>, %s::%s>);"
            % (i, n, n, case.name)
        )
        for f in case.fields:
            c.append("static_assert(std::is_same_v<decltype(%s::%s::%s), %s>);" % (n, case.name, f.name, core_type(f.type)))
    c.append("static_assert(std::variant_size_v<decltype(%s::value)> == %d);" % (n, len(en.cases)))
    c.append("")
    c.append("WResult<%s> Codec<%s>::read(Reader& r) {" % (n, n))
    c.append("    auto index = r.i32();")
    c.append("    if (!index) return std::unexpected(std::move(index.error()));")
    c.append("    switch (*index) {")
    for i, case in enumerate(en.cases, 1):
        c.append("    case %d: {" % i)
        core_reads(case.fields, c)
        inits = ", ".join(".%s = std::move(*f%d)" % (f.name, j) for j, f in enumerate(case.fields))
        c.append("        return %s{%s::%s{%s}};" % (n, n, case.name, inits))
        c.append("    }")
    c.append("    default:")
    c.append("        return invalid_enum(\"%s\", *index);" % n)
    c.append("    }")
    c.append("}")
    c.append("")
    c.append("void Codec<%s>::write(Writer& w, const %s& v) {" % (n, n))
    c.append("    w.i32(static_cast<std::int32_t>(v.value.index() + 1));")
    for i, case in enumerate(en.cases):
        if case.fields:
            c.append("    if (const auto* c = std::get_if<%d>(&v.value)) {" % i)
            for f in case.fields:
                c.append("        Codec<%s>::write(w, c->%s);" % (core_type(f.type), f.name))
            c.append("    }")
    c.append("}")
    c.append("")


# ---- the host's records and codecs -------------------------------------------

HOST_TYPES = dict(CORE_TYPES)


def host_type(t):
    if t.kind == "option":
        return "std::optional<%s>" % host_type(t.inner)
    if t.kind == "list":
        return "std::vector<%s>" % host_type(t.inner)
    if t.kind == "named":
        return t.name
    return HOST_TYPES[t.kind]


class HostNames:
    """How the host spells the interface in C++: lower camel case fields and
    cases, as the host's own code names them."""

    namespace = "tolvek"
    type = staticmethod(host_type)
    field = staticmethod(camel)

    @staticmethod
    def case(name):
        return lower_camel(name)


CODEC_WORDS = {"u8": "UInt8", "u32": "UInt32", "u64": "UInt64", "bool": "Bool", "string": "String", "bytes": "Data"}


def codec_name(t):
    if t.kind == "option":
        return "Option" + codec_name(t.inner)
    if t.kind == "list":
        return "Sequence" + codec_name(t.inner)
    if t.kind == "named":
        return t.name
    return CODEC_WORDS[t.kind]


def dependency_order(iface):
    """Enums first, then records with every nested record before its holder."""
    done, out = set(), []

    def visit(item):
        if item.name in done:
            return
        done.add(item.name)
        if isinstance(item, Record):
            for f in item.fields:
                t = f.type
                while t.kind in ("option", "list"):
                    t = t.inner
                if t.kind == "named":
                    visit(iface.named(t.name))
        out.append(item)

    for item in iface.order:
        if isinstance(item, Enum):
            visit(item)
    for item in iface.order:
        visit(item)
    return out


def emit_host(iface, out_hpp, out_cpp):
    h = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface:",
        "// the host's value type and codec of every interface record and enum.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <functional>",
        "#include <optional>",
        "#include <string>",
        "#include <variant>",
        "#include <vector>",
        "",
        '#include "TolvekHelper/bridge/codec.hpp"',
        "",
        "namespace tolvek {",
        "",
    ]
    c = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface.",
        '#include "TolvekHelper/bridge/records.hpp"',
        "",
        "namespace tolvek {",
        "",
    ]
    for item in dependency_order(iface):
        n = item.name
        if n == "PlatformError":
            pass  # the host's exception type, declared in codec.hpp
        elif isinstance(item, Record):
            h.append("struct %s {" % n)
            for f in item.fields:
                h.append("    %s %s%s;" % (host_field_type(f), camel(f.name), host_default(iface, f.type)))
            h.append("")
            h.append("    friend bool operator==(const %s&, const %s&) = default;" % (n, n))
            h.append("};")
            h.append("")
        elif item.plain:
            cases = ", ".join("%s = %d" % (lower_camel(cs.name), i) for i, cs in enumerate(item.cases, 1))
            h.append("enum class %s : std::int32_t { %s };" % (n, cases))
            h.append("")
        else:
            h.append("struct %s {" % n)
            for cs in item.cases:
                h.append("    struct %s {" % lower_camel(cs.name))
                for f in cs.fields:
                    h.append("        %s %s%s;" % (host_field_type(f), camel(f.name), host_default(iface, f.type)))
                h.append("        friend bool operator==(const %s&, const %s&) = default;" % (lower_camel(cs.name), lower_camel(cs.name)))
                h.append("    };")
            h.append("    std::variant<%s> value;" % ", ".join(lower_camel(cs.name) for cs in item.cases))
            h.append("")
            h.append("    friend bool operator==(const %s&, const %s&) = default;" % (n, n))
            h.append("};")
            h.append("")
        h.append("template <>")
        h.append("struct Codec<%s> : BufferCodec<%s> {" % (n, n))
        h.append("    static %s read(ByteCursor& cursor);" % n)
        h.append("    static void write(const %s& value, ByteWriter& writer);" % n)
        h.append("};")
        h.append("")
        host_codec(iface, item, c)
    h.append("// The converters by the names the host's code uses.")
    for t in all_types(iface):
        h.append("using %sCodec = Codec<%s>;" % (codec_name(t), host_type(t)))
    h.append("")
    names = [item.name for item in iface.order]
    h.append("// X(type) for every record and enum of the interface, in definition order.")
    h.append("#define TOLVEK_WIRE_TYPES(X) \\")
    for i, nm in enumerate(names):
        h.append("    X(%s)%s" % (nm, " \\" if i + 1 < len(names) else ""))
    h.append("#define TOLVEK_WIRE_TYPE_LIST %s" % ", ".join(names))
    h.append("")
    h.append("}  // namespace tolvek")
    h.append("")
    # Hashing feeds the case position (from 0) or every field in order.
    for item in dependency_order(iface):
        n = item.name
        h.append("template <>")
        h.append("struct std::hash<tolvek::%s> {" % n)
        h.append("    std::size_t operator()(const tolvek::%s& v) const noexcept {" % n)
        h.append("        tolvek::HashFeed feed;")
        if n == "PlatformError":
            h.append("        feed.add(std::size_t{0});")
            h.append("        feed.add(v.code);")
            h.append("        feed.add(v.detail);")
        elif isinstance(item, Record):
            for f in item.fields:
                h.append("        feed.add(v.%s);" % camel(f.name))
        elif item.plain:
            h.append("        feed.add(static_cast<std::size_t>(static_cast<std::int32_t>(v) - 1));")
        else:
            h.append("        feed.add(v.value.index());")
            for i, cs in enumerate(item.cases):
                for f in cs.fields:
                    h.append("        if (const auto* c = std::get_if<%d>(&v.value)) feed.add(c->%s);" % (i, camel(f.name)))
        h.append("        return feed.value();")
        h.append("    }")
        h.append("};")
        h.append("")
    c.append("}  // namespace tolvek")
    c.append("")
    write(out_hpp, "\n".join(h))
    write(out_cpp, "\n".join(c))


def host_default(iface, t):
    if t.kind in ("u8", "u32", "u64"):
        return " = 0"
    if t.kind == "bool":
        return " = false"
    if t.kind == "named" and isinstance(iface.named(t.name), Enum) and iface.named(t.name).plain:
        # The least privileged or first case; never a value that grants more.
        en = iface.named(t.name)
        case = en.cases[-1] if en.name == "RoleOut" else en.cases[0]
        return " = %s::%s" % (en.name, lower_camel(case.name))
    return ""


def host_field_type(f):
    """A text field marked secret is kept in wiped memory."""
    def walk(t):
        if t.kind == "option":
            return "std::optional<%s>" % walk(t.inner)
        if t.kind == "list":
            return "std::vector<%s>" % walk(t.inner)
        if t.kind == "string" and f.secret:
            return "WipedString"
        return host_type(t)
    return walk(f.type)


def host_reads(fields, c, indent="    "):
    for i, f in enumerate(fields):
        c.append("%sauto f%d = Codec<%s>::read(cursor);" % (indent, i, host_field_type(f)))


def host_codec(iface, item, c):
    n = item.name
    c.append("%s Codec<%s>::read(ByteCursor& cursor) {" % (n, n))
    if isinstance(item, Record):
        host_reads(item.fields, c)
        inits = ", ".join(".%s = std::move(f%d)" % (camel(f.name), i) for i, f in enumerate(item.fields))
        c.append("    return %s{%s};" % (n, inits))
    elif item.plain:
        c.append("    const auto index = cursor.readInt<std::int32_t>();")
        c.append("    if (index < 1 || index > %d) throw BridgeInternalError(BridgeInternalError::unexpectedEnumCase);" % len(item.cases))
        c.append("    return static_cast<%s>(index);" % n)
    elif len(item.cases) == 1:
        c.append("    if (cursor.readInt<std::int32_t>() != 1) throw BridgeInternalError(BridgeInternalError::unexpectedEnumCase);")
        host_reads(item.cases[0].fields, c)
        c.append("    return %s(%s);" % (n, ", ".join("std::move(f%d)" % i for i in range(len(item.cases[0].fields)))))
    else:
        c.append("    switch (cursor.readInt<std::int32_t>()) {")
        for i, cs in enumerate(item.cases, 1):
            c.append("    case %d: {" % i)
            host_reads(cs.fields, c, "        ")
            inits = ", ".join(".%s = std::move(f%d)" % (camel(f.name), j) for j, f in enumerate(cs.fields))
            c.append("        return %s{%s::%s{%s}};" % (n, n, lower_camel(cs.name), inits))
            c.append("    }")
        c.append("    default:")
        c.append("        throw BridgeInternalError(BridgeInternalError::unexpectedEnumCase);")
        c.append("    }")
    c.append("}")
    c.append("")
    c.append("void Codec<%s>::write(const %s& value, ByteWriter& writer) {" % (n, n))
    if isinstance(item, Record):
        for f in item.fields:
            c.append("    Codec<%s>::write(value.%s, writer);" % (host_field_type(f), camel(f.name)))
    elif item.plain:
        c.append("    writer.writeInt(static_cast<std::int32_t>(value));")
    elif len(item.cases) == 1:
        c.append("    writer.writeInt(std::int32_t{1});")
        for f in item.cases[0].fields:
            c.append("    Codec<%s>::write(value.%s, writer);" % (host_field_type(f), camel(f.name)))
    else:
        c.append("    writer.writeInt(static_cast<std::int32_t>(value.value.index() + 1));")
        for i, cs in enumerate(item.cases):
            if cs.fields:
                c.append("    if (const auto* c = std::get_if<%d>(&value.value)) {" % i)
                for f in cs.fields:
                    c.append("        Codec<%s>::write(c->%s, writer);" % (host_field_type(f), camel(f.name)))
                c.append("    }")
    c.append("}")
    c.append("")


# ---- the host's bridge: protocol, proxy, entries ----------------------------


def contract_check_order(iface):
    """The order in which the host compares checksums at start-up: the core
    object's operations, the clipboard, the share sheet, the recovery screen,
    the store, and the constructor last."""
    ops = [f for f in iface.functions if f.kind == "fn"]
    ctor = [f for f in iface.functions if f.kind == "constructor"]
    out = list(ops)
    for name in ("NativeClipboard", "NativeInviteShare", "NativeRecoveryScreen", "PlatformStore"):
        out.extend(iface.callbacks[name])
    return out + ctor


def emit_contract(iface, out):
    fns = contract_check_order(iface)
    h = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface:",
        "// the checksum functions in the order the host compares them at start-up.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        '#include "vault-platform/interface/vault_platform.h"',
        "",
        "namespace tolvek {",
        "",
        "struct ContractCheck {",
        "    std::uint16_t (*checksum)();",
        "    std::uint16_t expected;",
        "    const char* name;",
        "};",
        "",
        "inline constexpr std::uint32_t kContractVersion = VAULT_PLATFORM_CONTRACT_VERSION;",
        "inline constexpr ContractCheck kContractChecks[%d] = {" % len(fns),
    ]
    for fn in fns:
        h.append('    {&%s, %s_VALUE, "%s"},' % (fn.c_name(), fn.c_name().upper(), fn.c_name()))
    h += ["};", "", "}  // namespace tolvek", ""]
    write(out, "\n".join(h))


def proto_arg(iface, t):
    """How a proxy operation takes an argument."""
    if t.kind in ("u8", "u32", "u64", "bool"):
        return HOST_TYPES[t.kind]
    if t.kind == "string":
        return "std::string_view"
    if t.kind == "named" and t.name in iface.callbacks:
        return "std::shared_ptr<%s>" % t.name
    return "const %s&" % host_type(t)


def proto_result(fn):
    """A text marked secret comes back in wiped memory."""
    if fn.result and fn.result.kind == "string" and fn.result_secret:
        return "WipedString"
    return host_type(fn.result) if fn.result else "void"


def proto_signature(iface, fn):
    args = ", ".join("%s %s" % (proto_arg(iface, a.type), camel(a.name)) for a in fn.args)
    return "%s %s(%s)" % (proto_result(fn), camel(fn.name), args)


def emit_protocol(iface, out):
    h = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface:",
        "// the operations of the core object as the host calls them.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <memory>",
        "#include <optional>",
        "#include <string>",
        "#include <string_view>",
        "#include <vector>",
        "",
        '#include "TolvekHelper/bridge/callbacks.hpp"',
        '#include "TolvekHelper/bridge/records.hpp"',
        "",
        "namespace tolvek {",
        "",
        "// Every operation of the core object, in contract order. Each throws the",
        "// core's PlatformError for a refused operation (except the three that",
        "// cannot fail) and BridgeInternalError for a broken boundary.",
        "class VaultPlatformProtocol {",
        "public:",
        "    virtual ~VaultPlatformProtocol() = default;",
        "",
    ]
    for fn in iface.functions:
        if fn.kind == "fn":
            h.append("    virtual %s = 0;" % proto_signature(iface, fn))
    h += ["};", "", "}  // namespace tolvek", ""]
    write(out, "\n".join(h))


def emit_proxy(iface, out_hpp, out_cpp):
    """The proxy's operations: each converts its arguments into guarded
    buffers and handles, takes the extra object reference last, calls its
    entry and reads the result."""
    h = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface:",
        "// the operations of the core object proxy (declared inside VaultPlatform).",
        "",
    ]
    c = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface.",
        '#include "TolvekHelper/bridge/vault_platform.hpp"',
        "",
        "namespace tolvek {",
        "",
    ]
    for fn in iface.functions:
        if fn.kind != "fn":
            continue
        h.append("%s override;" % proto_signature(iface, fn))
        args = ", ".join("%s %s" % (proto_arg(iface, a.type), camel(a.name)) for a in fn.args)
        c.append("%s VaultPlatform::%s(%s) {" % (proto_result(fn), camel(fn.name), args))
        c.append("    ensureVaultPlatformInitialized();")
        passed = []
        for i, a in enumerate(fn.args):
            t, v = a.type, camel(a.name)
            if t.kind in ("u8", "u32", "u64"):
                passed.append(v)
            elif t.kind == "bool":
                passed.append("static_cast<std::int8_t>(%s ? 1 : 0)" % v)
            elif t.kind == "named" and t.name in iface.callbacks:
                c.append("    PendingHandle<%s> a%d(%sCodec::lower(std::move(%s)));" % (t.name, i, t.name, v))
                passed.append("a%d.release()" % i)
            elif t.kind == "string":
                c.append("    PendingBuffer a%d(StringCodec::lower(%s));" % (i, v))
                passed.append("a%d.release()" % i)
            else:
                c.append("    PendingBuffer a%d(Codec<%s>::lower(%s));" % (i, host_type(t), v))
                passed.append("a%d.release()" % i)
        c.append("    const std::uint64_t self = cloneHandle();")
        call = "%s(%s, status)" % (entry_name(fn), ", ".join(["self"] + passed))
        runner = "coreCallWithError" if fn.throws else "coreCallNoError"
        r = fn.result
        if r is None:
            c.append("    %s([&](CallStatus* status) { %s; });" % (runner, call))
        else:
            c.append("    const auto raw = %s([&](CallStatus* status) { return %s; });" % (runner, call))
            if r.kind == "bool":
                c.append("    return raw != 0;")
            elif r.kind in ("u8", "u32", "u64"):
                c.append("    return raw;")
            elif r.kind == "string":
                c.append("    return Codec<%s>::lift(raw);" % proto_result(fn))
            else:
                c.append("    return Codec<%s>::lift(raw);" % host_type(r))
        c.append("}")
        c.append("")
    c += ["}  // namespace tolvek", ""]
    write(out_hpp, "\n".join(h))
    write(out_cpp, "\n".join(c))


# ---- the host's mirror classes of core-held callback objects ----------------


def callback_arg(a):
    """How the host's callback interfaces (TolvekHelper/bridge/callbacks.hpp)
    take an argument: secret bytes in wiped memory."""
    t = a.type
    if t.kind in ("u8", "u32"):
        return HOST_TYPES[t.kind]
    if t.kind == "string":
        return "std::string_view"
    if t.kind == "bytes":
        return "WipedBytes" if a.secret else "Bytes"
    if t.kind == "list" and t.inner.kind == "u32":
        return "std::vector<std::uint32_t>"
    raise Fail("%s: no host form for a callback argument of type %r" % (a.name, t))


def callback_value(fn):
    """The value a callback operation answers in the host's interface, and
    the codec that lifts it from a whole buffer (None for a bool byte)."""
    r = fn.result
    if r.kind == "bool":
        return "bool", None
    if r.kind == "string" and fn.result_secret:
        return "SecureText", "Codec<WipedString>"
    if r.kind == "option" and r.inner.kind == "bytes":
        t = "std::optional<%s>" % ("WipedBytes" if fn.result_secret else "Bytes")
        return t, "Codec<%s>" % t
    raise Fail("%s: no host form for a callback result of type %r" % (fn.name, r))


def callback_parts(fn):
    """A callback operation's result type and parameter list in the host."""
    args = ", ".join("%s %s" % (callback_arg(a), camel(a.name)) for a in fn.args)
    if not fn.throws:
        if fn.result:
            raise Fail("%s: an operation that cannot fail answers nothing" % fn.name)
        result = "void"
    elif fn.result:
        result = "HostResult<%s>" % callback_value(fn)[0]
    else:
        result = "HostStatus"
    return result, args


def callback_signature(fn):
    result, args = callback_parts(fn)
    return "%s %s(%s)" % (result, camel(fn.name), args)


def mirror_name(name):
    return name + "Impl"


def emit_mirrors(iface, out_hpp, out_cpp):
    """One mirror class per callback interface: it implements the host's
    interface over an object that lives in the core, each operation calling
    that object's exported entry with a duplicated handle."""
    h = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface:",
        "// the mirror classes of core-held callback objects (callback_mirrors.hpp).",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string_view>",
        "#include <vector>",
        "",
        '#include "TolvekHelper/bridge/callbacks.hpp"',
        '#include "TolvekHelper/bridge/codec.hpp"',
        "",
        "namespace tolvek {",
        "",
        "// The mirror class of each callback interface, for the codecs.",
        "template <typename I>",
        "struct MirrorOf;",
        "",
    ]
    c = [
        "// Generated by vault-platform/interface/generate.py from vault_platform.iface.",
        '#include "TolvekHelper/bridge/callback_mirrors.hpp"',
        "",
        "#include <utility>",
        "",
        '#include "TolvekHelper/bridge/runtime.hpp"',
        "",
        "namespace tolvek {",
        "",
    ]
    for name, fns in iface.callbacks.items():
        m, low = mirror_name(name), name.lower()
        h += [
            "class %s : public %s {" % (m, name),
            "public:",
            "    struct UnsafeFromHandle {};",
            "    struct NoHandle {};",
            "",
            "    // Adopts a handle that carries one reference for this mirror.",
            "    %s(UnsafeFromHandle, std::uint64_t handle) noexcept : handle_(handle) {}" % m,
            "    // A mirror without a core object: releasing it calls nothing; using it",
            "    // stops the process, so handle 0 never reaches the core.",
            "    explicit %s(NoHandle) noexcept : handle_(0) {}" % m,
            "    ~%s() override;" % m,
            "    %s(const %s&) = delete;" % (m, m),
            "    %s& operator=(const %s&) = delete;" % (m, m),
            "",
            "    // The handle with one more reference on the core-held object; the",
            "    // codecs duplicate a mirror's handle through it.",
            "    virtual std::uint64_t cloneHandle();",
            "    std::uint64_t handle() const noexcept { return handle_; }",
            "",
        ]
        for fn in fns:
            h.append("    %s override;" % callback_signature(fn))
        h += [
            "",
            "private:",
            "    std::uint64_t handle_;",
            "};",
            "",
            "template <>",
            "struct MirrorOf<%s> {" % name,
            "    using type = %s;" % m,
            "};",
            "",
        ]
        c += [
            "%s::~%s() {" % (m, m),
            "    if (handle_ == 0) return;",
            "    coreCallNoError([&](CallStatus* status) { vault_platform_fn_free_%s(handle_, status); });" % low,
            "}",
            "",
            "std::uint64_t %s::cloneHandle() {" % m,
            '    if (handle_ == 0) bridge_stop("a %s mirror without a core object was used");' % name,
            "    return coreCallNoError([&](CallStatus* status) { return vault_platform_fn_clone_%s(handle_, status); });"
            % low,
            "}",
            "",
        ]
        for fn in fns:
            result, args = callback_parts(fn)
            c.append("%s %s::%s(%s) {" % (result, m, camel(fn.name), args))
            c.append("    ensureVaultPlatformInitialized();")
            passed = []
            for i, a in enumerate(fn.args):
                t, v = a.type, camel(a.name)
                if t.kind in ("u8", "u32"):
                    passed.append(v)
                    continue
                if t.kind == "string":
                    codec = "StringCodec"
                elif t.kind == "bytes":
                    codec = "Codec<%s>" % ("SecretData" if a.secret else "Bytes")
                else:
                    codec = "Codec<%s>" % callback_arg(a)
                c.append("    PendingBuffer a%d(%s::lower(%s));" % (i, codec, v))
                passed.append("a%d.release()" % i)
            c.append("    const std::uint64_t self = cloneHandle();")
            call = "vault_platform_fn_method_%s_%s(%s, status)" % (low, fn.name, ", ".join(["self"] + passed))
            if not fn.throws:
                c.append("    coreCallNoError([&](CallStatus* status) { %s; });" % call)
                c.append("}")
                c.append("")
                continue
            # The core's PlatformError is the interface's error value; a
            # broken boundary still throws BridgeInternalError.
            c.append("    try {")
            if fn.result is None:
                c.append("        coreCallWithError([&](CallStatus* status) { %s; });" % call)
                c.append("        return {};")
            else:
                c.append("        const auto raw = coreCallWithError([&](CallStatus* status) { return %s; });" % call)
                value, codec = callback_value(fn)
                if codec is None:
                    c.append("        return raw != 0;")
                elif value == "SecureText":
                    c.append("        return SecureText::from_text(%s::lift(raw));" % codec)
                else:
                    c.append("        return %s::lift(raw);" % codec)
            c.append("    } catch (PlatformError& e) {")
            c.append("        return std::unexpected(std::move(e));")
            c.append("    }")
            c.append("}")
            c.append("")
    h += ["}  // namespace tolvek", ""]
    c += ["}  // namespace tolvek", ""]
    write(out_hpp, "\n".join(h))
    write(out_cpp, "\n".join(c))


# ---- the golden file of the boundary ----------------------------------------

GOLDEN_COMMAND = ("/usr/bin/python3 vault-platform/interface/generate.py vault-platform/interface/vault_platform.iface "
                  "golden vault-platform/interface/vault_platform.golden")


def golden_lines(iface):
    """The boundary as both sides are built from it: the contract version,
    then each function's checksum function, value and canonical text, in the
    host's start-up check order."""
    lines = ["contract %d" % iface.contract]
    for fn in contract_check_order(iface):
        lines.append("%s 0x%04x %s" % (fn.c_name(), checksum(iface, fn), canonical(iface, fn)))
    return lines


def golden_text(iface):
    head = [
        "# The host-core boundary as built: generated from vault_platform.iface and",
        "# compared with it by generate_test.py, so that no change of the boundary",
        "# goes unnoticed. After a deliberate change, rewrite it with",
        "#   " + GOLDEN_COMMAND,
        "# and review the difference.",
    ]
    return "\n".join(head + golden_lines(iface)) + "\n"


# ---- example values for the tests ------------------------------------------


class CoreNames:
    """How the core spells the interface in C++."""

    namespace = "vault_platform"
    type = staticmethod(core_type)

    @staticmethod
    def field(name):
        return name

    @staticmethod
    def case(name):
        return name


def emit_samples(iface, names, out, includes):
    """A header of `Sample<T>::make(Seed&)` for every record and enum: every
    field set, values varied by a running seed (the primitives and containers
    are the test support's own)."""
    ns = names.namespace
    h = ["// Generated by vault-platform/interface/generate.py from vault_platform.iface.", "#pragma once", ""]
    h += ['#include "%s"' % inc for inc in includes]
    h += ["", "namespace vault_test::wire_samples {", ""]
    for item in iface.order:
        n = "%s::%s" % (ns, item.name)
        h.append("template <>")
        h.append("struct Sample<%s> {" % n)
        h.append("    static %s make(Seed& s);" % n)
        h.append("};")
    h.append("")
    for item in iface.order:
        n = "%s::%s" % (ns, item.name)
        h.append("inline %s Sample<%s>::make([[maybe_unused]] Seed& s) {" % (n, n))
        if isinstance(item, Record):
            h.append("    %s v{};" % n)
            for f in item.fields:
                h.append("    v.%s = Sample<%s>::make(s);" % (names.field(f.name), qualified(names, f.type)))
            h.append("    return v;")
        elif item.plain:
            h.append("    return static_cast<%s>(1 + s.next() %% %d);" % (n, len(item.cases)))
        elif len(item.cases) == 1:
            args = ", ".join("Sample<%s>::make(s)" % qualified(names, f.type) for f in item.cases[0].fields)
            h.append("    return %s(%s);" % (n, args))
        else:
            h.append("    switch (s.next() %% %d) {" % len(item.cases))
            for i, case in enumerate(item.cases):
                h.append("    case %d: {" % i)
                h.append("        %s::%s c{};" % (n, names.case(case.name)))
                for f in case.fields:
                    h.append("        c.%s = Sample<%s>::make(s);" % (names.field(f.name), qualified(names, f.type)))
                h.append("        return %s{c};" % n)
                h.append("    }")
            h.append("    }")
            h.append("    return %s{};" % n)
        h.append("}")
        h.append("")
    h.append("}  // namespace vault_test::wire_samples")
    h.append("")
    write(out, "\n".join(h))


def qualified(names, t):
    """The C++ type with the interface's own types namespace-qualified."""
    if t.kind == "option":
        return "std::optional<%s>" % qualified(names, t.inner)
    if t.kind == "list":
        return "std::vector<%s>" % qualified(names, t.inner)
    if t.kind == "named":
        return "%s::%s" % (names.namespace, t.name)
    base = names.type(t)
    return base if base.startswith("std::") or base == "bool" else "%s::%s" % (names.namespace, base)


# ---- main ------------------------------------------------------------------


def main(argv):
    if len(argv) < 3:
        raise Fail(__doc__)
    iface = parse(argv[1])
    what = argv[2]
    if what == "checksums" and len(argv) == 4:
        emit_checksums(iface, argv[3])
    elif what == "entries-h" and len(argv) == 4:
        emit_entries_h(iface, argv[3])
    elif what == "entries-cpp" and len(argv) == 4:
        emit_entries_cpp(iface, argv[3])
    elif what == "core" and len(argv) == 5:
        emit_core(iface, argv[3], argv[4])
    elif what == "host" and len(argv) == 5:
        emit_host(iface, argv[3], argv[4])
    elif what == "host-contract" and len(argv) == 4:
        emit_contract(iface, argv[3])
    elif what == "host-proxy" and len(argv) == 5:
        emit_proxy(iface, argv[3], argv[4])
    elif what == "host-protocol" and len(argv) == 4:
        emit_protocol(iface, argv[3])
    elif what == "host-samples" and len(argv) == 4:
        emit_samples(iface, HostNames, argv[3], ["TolvekHelper/bridge/records.hpp", "vault-platform/tests/support/wire_samples.hpp"])
    elif what == "core-samples" and len(argv) == 4:
        emit_samples(iface, CoreNames, argv[3], ["vault-platform/src/records.hpp", "vault-platform/tests/support/wire_samples.hpp"])
    elif what == "host-mirrors" and len(argv) == 5:
        emit_mirrors(iface, argv[3], argv[4])
    elif what == "golden" and len(argv) == 4:
        write(argv[3], golden_text(iface))
    elif what == "canonical" and len(argv) == 3:
        for fn in all_functions(iface):
            print("%s 0x%04x %s" % (fn.c_name(), checksum(iface, fn), canonical(iface, fn)))
    else:
        raise Fail(__doc__)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Fail as e:
        sys.stderr.write("generate.py: %s\n" % e)
        sys.exit(1)
