#!/usr/bin/python3
"""Variables shared between an interrupt and the main loop must be atomic.

Every global or static variable (or member of one) that code running in an
interrupt writes and code running from main() reads, or the reverse, must be
std::atomic, or reached through a std::atomic_ref at every such access (a plain
word that a debugger or the emulator reads by name). volatile-qualified
variables and explicit volatile accesses (a cast to a volatile type, a volatile
reference parameter) pass too. Without it the compiler may keep the value in a
register across a loop that waits for the interrupt; calls around the access
hide the fault until the optimiser inlines them.

The rule is about flags, counters and indices: accesses of scalar type
(members of structures included). A buffer (array) handed between the two
sides is guarded by such a flag or count, stored with release and loaded with
acquire; the buffer itself need not be atomic.

Interrupt context: everything reachable from a *_IRQHandler, SysTick_Handler
or HAL_*Callback function, or from a function whose address is taken (the
vendor layer calls its callbacks through pointers from its interrupt
handlers). Loop context: everything reachable from main(). A function
reachable from both runs in both. Accesses through a pointer or a reference
that escaped (&variable or a member function of the object) are not
followed: a syntactic rule cannot see them.

    shared_volatile.py BUILD_DIR [SOURCE_ROOT]

BUILD_DIR holds the compile_commands.json of the image build. Exit status 1
on a violation, 2 when the analysis cannot run.
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

try:
    from clang import cindex
except ImportError:
    print("shared_volatile: python3-clang-14 is missing (scripts/install-deps.sh installs it)")
    sys.exit(2)

K = cindex.CursorKind
FUNCTION_KINDS = {K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.FUNCTION_TEMPLATE}
CAST_KINDS = {K.CSTYLE_CAST_EXPR, K.CXX_STATIC_CAST_EXPR, K.CXX_REINTERPRET_CAST_EXPR, K.CXX_CONST_CAST_EXPR}
PASS_THROUGH = {K.UNEXPOSED_EXPR, K.PAREN_EXPR}
LVALUE_PARTS = {K.MEMBER_REF_EXPR, K.ARRAY_SUBSCRIPT_EXPR}
INTERRUPT_ROOT = re.compile(r"(_IRQHandler|^SysTick_Handler|^HAL_\w*Callback)$")


def load_libclang():
    for path in ("/usr/lib/llvm-14/lib/libclang.so.1", "/usr/lib/llvm-14/lib/libclang-14.so.1"):
        if os.path.exists(path):
            cindex.Config.set_library_file(path)
            return


def cross_system_includes():
    probe = subprocess.run(
        ["arm-none-eabi-g++", "-mcpu=cortex-m7", "-mthumb", "-mfloat-abi=soft", "-E", "-x", "c++", "-", "-v"],
        input="", capture_output=True, text=True)
    dirs, inside = [], False
    for line in probe.stderr.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            inside = False
        elif inside:
            dirs.append("-isystem" + os.path.realpath(line.strip()))
    return dirs


def clang_arguments(command, system_includes):
    args = list(command.arguments)[1:]
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c"):
            skip = arg == "-o"
            continue
        if arg == command.filename or arg.endswith(os.path.basename(command.filename)):
            continue
        kept.append(arg)
    return ["--target=arm-none-eabi", "-nostdinc++", "-nostdlibinc", *system_includes, *kept,
            "-Wno-unknown-warning-option", "-Wno-unused-command-line-argument"]


class Analysis:
    def __init__(self, root):
        self.root = root
        self.calls = defaultdict(set)  # function USR -> callee USRs
        self.names = {}  # function USR -> name
        self.accesses = defaultdict(list)  # function USR -> [(key, write, read, volatile, location)]
        self.address_taken = set()  # functions referred to other than by a call

    def in_project(self, cursor):
        f = cursor.location.file
        return f is not None and os.path.realpath(f.name).startswith(self.root + os.sep) \
            and "/build/" not in os.path.realpath(f.name)

    def add_translation_unit(self, tu):
        self.scan_declarations(tu.cursor)

    def scan_declarations(self, cursor):
        for child in cursor.get_children():
            if not self.in_project(child):
                continue
            k = kind(child)
            if k in FUNCTION_KINDS and child.is_definition():
                usr = child.get_usr()
                self.names[usr] = child.spelling
                self.scan_body(usr, child, [])
            elif k in (K.NAMESPACE, K.STRUCT_DECL, K.CLASS_DECL, K.CLASS_TEMPLATE, K.LINKAGE_SPEC, K.UNEXPOSED_DECL):
                self.scan_declarations(child)

    def scan_body(self, usr, cursor, parents):
        for child in cursor.get_children():
            if kind(child) in (K.CALL_EXPR, K.DECL_REF_EXPR, K.MEMBER_REF_EXPR):
                target = child.referenced
                if target is not None and target.kind in FUNCTION_KINDS:
                    callee = target.canonical.get_usr() or target.get_usr()
                    if child.kind == K.CALL_EXPR:
                        self.calls[usr].add(callee)
                    elif not (parents + [cursor])[-1].kind == K.CALL_EXPR and \
                            not (len(parents) > 0 and cursor.kind in PASS_THROUGH and parents[-1].kind == K.CALL_EXPR
                                 and first_child(parents[-1]) == cursor):
                        self.address_taken.add(callee)
                elif child.kind == K.DECL_REF_EXPR and target is not None and is_shared_variable(target):
                    self.record_access(usr, child, target, parents + [cursor])
            self.scan_body(usr, child, parents + [cursor])

    def record_access(self, usr, ref, variable, parents):
        # The accessed lvalue: the variable, a member of it, an element of it.
        node, chain, key, field = ref, list(parents), variable.spelling, None
        while chain and chain[-1].kind in PASS_THROUGH | LVALUE_PARTS:
            parent = chain.pop()
            if parent.kind == K.MEMBER_REF_EXPR and parent.referenced is not None \
                    and kind(parent.referenced) == K.CXX_METHOD:
                return  # a member function of the object: what it touches is not followed
            if parent.kind == K.MEMBER_REF_EXPR and parent.referenced is not None \
                    and parent.referenced.kind == K.FIELD_DECL:
                key += "." + parent.referenced.spelling
                field = parent.referenced
            elif parent.kind == K.ARRAY_SUBSCRIPT_EXPR:
                if first_child(parent) != node and not is_ancestor(first_child(parent), ref):
                    return  # the variable is the index here, read as a value
                key += "[]"
            node = parent
        user = chain[-1] if chain else None
        if user is not None and user.kind == K.UNARY_OPERATOR and operator_of(user) == "&":
            return  # escapes as a pointer
        if binds_atomic_ref(user, chain):
            loc = ref.location
            self.accesses[usr].append((key, True, True, True,
                                       f"{os.path.relpath(loc.file.name, self.root)}:{loc.line}"))
            return  # an atomic access of either kind: what the reference is asked is not followed
        if is_aggregate(node.type) or "[]" in key:
            return  # a buffer, an element of one or a whole structure: see the module's comment
        write = read = False
        if user is not None and user.kind in (K.BINARY_OPERATOR, K.COMPOUND_ASSIGNMENT_OPERATOR) \
                and first_child(user) == node:
            op = operator_of(user)
            write = op.endswith("=") and op not in ("==", "!=", "<=", ">=")
            read = op != "="
        elif user is not None and user.kind == K.UNARY_OPERATOR and operator_of(user) in ("++", "--"):
            write = read = True
        elif user is not None and user.kind == K.CALL_EXPR and is_operator_call(user):
            write = read = True  # an operator of the object ([], =, ++): assume both
        elif user is not None and user.kind == K.CALL_EXPR and is_member_call(user):
            return  # a member function (data(), fill()): what it touches is not followed
        else:
            read = True
        volatile = is_volatile(node.type) or is_volatile(variable.type) or \
            (field is not None and is_volatile(field.type)) or \
            any(p.kind in CAST_KINDS and "volatile" in p.type.spelling for p in chain) or \
            binds_volatile_reference(user, node)
        loc = ref.location
        self.accesses[usr].append((key, write, read, volatile, f"{os.path.relpath(loc.file.name, self.root)}:{loc.line}"))

    def reachable(self, roots):
        seen, stack = set(), list(roots)
        while stack:
            usr = stack.pop()
            if usr in seen:
                continue
            seen.add(usr)
            stack.extend(self.calls.get(usr, ()))
        return seen

    def violations(self):
        interrupt = self.reachable([u for u, n in self.names.items() if INTERRUPT_ROOT.search(n)] +
                                   list(self.address_taken))
        loop = self.reachable([u for u, n in self.names.items() if n == "main"])
        by_key = defaultdict(lambda: {"isr": [], "loop": []})
        for usr, accesses in self.accesses.items():
            for access in accesses:
                if usr in interrupt:
                    by_key[access[0]]["isr"].append((self.names[usr],) + access)
                if usr in loop:
                    by_key[access[0]]["loop"].append((self.names[usr],) + access)
        found = []
        for key, sides in sorted(by_key.items()):
            isr, main = sides["isr"], sides["loop"]
            pairs = [(w, r) for w in isr if w[2] for r in main if r[3]] + \
                    [(w, r) for w in main if w[2] for r in isr if r[3]]
            for w, r in pairs:
                if not (w[4] and r[4]):
                    found.append(f"{key}: written in {w[0]} ({w[5]}) and read in {r[0]} ({r[5]}) without a "
                                 f"volatile access; one runs in an interrupt, the other in the loop")
                    break
        return found


def kind(cursor):
    try:
        return cursor.kind
    except ValueError:  # a kind newer than these bindings
        return None


def first_child(cursor):
    return next(iter(cursor.get_children()), None)


def is_ancestor(node, descendant):
    if node is None:
        return False
    return any(c == descendant for c in node.walk_preorder())


def operator_of(cursor):
    """The operator token of a unary or binary operator expression."""
    children = list(cursor.get_children())
    tokens = list(cursor.get_tokens())
    if cursor.kind == K.UNARY_OPERATOR:
        if tokens and tokens[0].kind == cindex.TokenKind.PUNCTUATION:
            return tokens[0].spelling
        return tokens[-1].spelling if tokens else ""
    if not children:
        return ""
    lhs_end = children[0].extent.end.offset
    for token in tokens:
        if token.extent.start.offset >= lhs_end and token.kind == cindex.TokenKind.PUNCTUATION:
            return token.spelling
    return ""


def is_shared_variable(cursor):
    if cursor.kind != K.VAR_DECL or cursor.type.is_const_qualified():
        return False
    parent = cursor.semantic_parent
    if parent is None:
        return False
    if parent.kind in (K.TRANSLATION_UNIT, K.NAMESPACE, K.STRUCT_DECL, K.CLASS_DECL):
        return True
    return cursor.storage_class == cindex.StorageClass.STATIC  # a static local


def is_aggregate(t):
    canonical = t.get_canonical()
    return canonical.kind in (cindex.TypeKind.CONSTANTARRAY, cindex.TypeKind.INCOMPLETEARRAY,
                              cindex.TypeKind.RECORD) or \
        (canonical.kind == cindex.TypeKind.ELABORATED and canonical.get_declaration().kind != K.ENUM_DECL)


def is_volatile(t):
    while t.kind in (cindex.TypeKind.CONSTANTARRAY, cindex.TypeKind.INCOMPLETEARRAY):
        t = t.element_type
    return t.is_volatile_qualified() or "std::atomic" in t.spelling or "volatile" in t.get_canonical().spelling


def binds_atomic_ref(user, chain):
    """Whether the lvalue is bound to a std::atomic_ref, directly or through a cast."""
    for node in ([user] if user is not None else []) + list(reversed(chain))[1:3]:
        if node is None:
            continue
        if node.kind in (K.CALL_EXPR, K.CXX_FUNCTIONAL_CAST_EXPR, K.VAR_DECL) and \
                "atomic_ref" in node.type.get_canonical().spelling:
            return True
        if node.kind not in PASS_THROUGH | {K.CALL_EXPR, K.CXX_FUNCTIONAL_CAST_EXPR}:
            break
    return False


def is_operator_call(call):
    callee = call.referenced
    return callee is not None and callee.spelling.startswith("operator")


def is_member_call(call):
    callee = call.referenced
    return callee is not None and kind(callee) == K.CXX_METHOD


def binds_volatile_reference(call, node):
    if call is None or call.kind != K.CALL_EXPR or call.referenced is None:
        return False
    args = list(call.get_arguments())
    params = list(call.referenced.get_arguments())
    for arg, param in zip(args, params):
        if (arg == node or is_ancestor(arg, node)) and "volatile" in param.type.spelling:
            return True
    return False


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    root = os.path.realpath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), ".."))
    load_libclang()
    try:
        database = cindex.CompilationDatabase.fromDirectory(build)
    except cindex.CompilationDatabaseError:
        print(f"shared_volatile: no compile_commands.json in {build}")
        return 2
    system_includes = cross_system_includes()
    index = cindex.Index.create()
    analysis = Analysis(root)
    units = 0
    for command in database.getAllCompileCommands():
        path = os.path.realpath(command.filename)
        if not re.search(r"/(APP|Core|Drivers)/", path[len(root):]):
            continue
        os.chdir(command.directory)
        tu = index.parse(path, args=clang_arguments(command, system_includes))
        errors = [d for d in tu.diagnostics if d.severity >= cindex.Diagnostic.Error]
        if errors:
            print(f"shared_volatile: {path} does not parse: {errors[0]}")
            return 2
        analysis.add_translation_unit(tu)
        units += 1
    found = analysis.violations()
    for line in found:
        print(line)
    print(f"shared_volatile: {units} units, {len(analysis.names)} functions, {len(found)} violation(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
