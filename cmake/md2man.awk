# Turns host/vesk7z/USAGE.md into the vesk7z(1) manual page, so the page and
# the usage guide never disagree; the first file given is the --help text
# (host/vesk7z/help.txt), whose option list and exit statuses become the
# OPTIONS and EXIT STATUS sections, so the page and --help never disagree
# either. Understands what that file uses: headings,
# paragraphs, "-" lists, fenced code blocks, tables and inline `code`.
function esc(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    return s
}
function inline(s,    out, n, parts, i) {
    s = esc(s)
    n = split(s, parts, "`")
    out = parts[1]
    for (i = 2; i <= n; i++)
        out = out ((i % 2 == 0) ? "\\fB" : "\\fR") parts[i]
    gsub(/\*\*/, "", out)
    return out
}
function line(s) {
    if (s ~ /^[.']/)
        s = "\\&" s
    print s
}
BEGIN {
    print ".TH VESK7Z 1 \"\" \"veskrd " version "\" \"User Commands\""
    print ".SH NAME"
    print "vesk7z \\- list, test and extract 7z archives"
    code = 0
}
# The --help text: "Options:" lines ("  -o, --output DIR   text", more text
# indented below) and "Exit status:" lines ("  0  text").
FNR == NR {
    if ($0 == "Options:") { part = "options"; next }
    if ($0 == "Exit status:") { part = "exit"; next }
    if ($0 == "") { part = ""; next }
    if (part == "options" && $0 ~ /^  ( |-)/ && $0 !~ /^        /) {
        usage = $0; sub(/^ +/, "", usage); text = usage
        sub(/  .*/, "", usage); sub(/^[^ ]+( [^ ]+)*  +/, "", text)
        nopts++; optusage[nopts] = usage; opttext[nopts] = text
    } else if (part == "options") {
        sub(/^ +/, ""); opttext[nopts] = opttext[nopts] " " $0
    } else if (part == "exit") {
        status = $0; sub(/^ +/, "", status); text = status; sub(/ .*/, "", status); sub(/^[^ ]+ +/, "", text)
        nexits++; exitcode[nexits] = status; exittext[nexits] = text
    }
    next
}
/^```/ {
    if (code) { print ".fi"; print ".RE"; code = 0 }
    else { print ".RS 2"; print ".nf"; code = 1 }
    next
}
code { line(esc($0)); next }
/^## / { sub(/^## /, ""); if ($0 == "Using vesk7z") $0 = "SYNOPSIS"; print ".SH " toupper(inline($0)); next }
/^### / { sub(/^### /, ""); print ".SS " inline($0); next }
/^#### / { sub(/^#### /, ""); print ".SS " inline($0); next }
/^\|/ {
    if ($0 ~ /^\|[-| ]+\|$/) next
    if (!table) { print ".nf"; table = 1 }
    s = $0; gsub(/^\| */, "", s); gsub(/ *\|$/, "", s); gsub(/ *\| */, "\t", s)
    line(inline(s)); next
}
table { print ".fi"; table = 0 }
/^[-*] / { sub(/^[-*] /, ""); print ".IP \\(bu 2"; line(inline($0)); next }
/^$/ { print ".PP"; next }
{ line(inline($0)) }
END {
    if (code) print ".fi"
    if (table) print ".fi"
    print ".SH OPTIONS"
    for (i = 1; i <= nopts; i++) { print ".TP"; line("\\fB" esc(optusage[i]) "\\fR"); line(esc(opttext[i])) }
    print ".SH \"EXIT STATUS\""
    for (i = 1; i <= nexits; i++) { print ".TP"; line("\\fB" exitcode[i] "\\fR"); line(esc(exittext[i])) }
}
