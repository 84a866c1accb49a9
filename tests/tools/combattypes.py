# omniidl back-end: writes the type information that the Tcl ORB used as an
# independent test client needs ("combat::ir add {...}"), from the same IDL
# the server is built from.
#
#   omniidl -p tests/tools -bcombattypes -Wbout=FILE module.idl

from omniidl import idlast, idltype

BASIC = {
    idltype.tk_void: "void", idltype.tk_short: "short", idltype.tk_long: "long",
    idltype.tk_ushort: "{unsigned short}", idltype.tk_ulong: "{unsigned long}",
    idltype.tk_float: "float", idltype.tk_double: "double", idltype.tk_boolean: "boolean",
    idltype.tk_char: "char", idltype.tk_octet: "octet", idltype.tk_any: "any",
    idltype.tk_longlong: "{long long}", idltype.tk_ulonglong: "{unsigned long long}",
    idltype.tk_wchar: "wchar", idltype.tk_string: "string", idltype.tk_wstring: "wstring",
}


def tcl_type(t):
    if t.kind() in BASIC:
        return BASIC[t.kind()]
    if t.kind() == idltype.tk_sequence:
        return "{sequence %s}" % tcl_type(t.seqType())
    if isinstance(t, idltype.Declared):
        return t.decl().repoId()
    raise RuntimeError("type kind %d not handled" % t.kind())


def ident(node):
    return "{%s %s 1.0}" % (node.repoId(), node.identifier())


def item(node):
    if isinstance(node, idlast.Module):
        return "{module %s {%s}}" % (ident(node), " ".join(item(n) for n in node.definitions()))
    if isinstance(node, idlast.Interface):
        return "{interface %s {} {%s}}" % (ident(node), " ".join(item(n) for n in node.contents()))
    if isinstance(node, idlast.Enum):
        return "{enum %s {%s}}" % (ident(node), " ".join(e.identifier() for e in node.enumerators()))
    if isinstance(node, idlast.Struct):
        members = []
        for m in node.members():
            for d in m.declarators():
                members.append("{%s %s}" % (d.identifier(), tcl_type(m.memberType())))
        return "{struct %s {%s} {}}" % (ident(node), " ".join(members))
    if isinstance(node, idlast.Typedef):
        out = []
        for d in node.declarators():
            t = tcl_type(node.aliasType())
            for size in reversed(d.sizes()):
                t = "{array %s %d}" % (t, size)
            out.append("{typedef %s %s}" % (ident(d), t))
        return " ".join(out)
    if isinstance(node, idlast.Operation):
        params = " ".join("{%s %s %s}" % (("in", "out", "inout")[p.direction()], p.identifier(),
                                           tcl_type(p.paramType())) for p in node.parameters())
        return "{operation %s %s {%s} {}}" % (ident(node), tcl_type(node.returnType()), params)
    raise RuntimeError("declaration %s not handled" % node.__class__.__name__)


def run(tree, args):
    out = None
    for a in args:
        if a.startswith("out="):
            out = a[4:]
    text = "# Generated from %s. Do not edit.\npackage require combat\ncombat::ir add {%s}\n" % (
        tree.file(), " ".join(item(d) for d in tree.declarations() if d.mainFile()))
    with open(out, "w") as f:
        f.write(text)
