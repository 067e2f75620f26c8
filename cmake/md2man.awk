# Turns host/vesk7z/USAGE.md into the vesk7z(1) manual page, so the page and
# the usage guide never disagree. Understands what that file uses: headings,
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
END { if (code) print ".fi"; if (table) print ".fi" }
