# A guide page as a shell script, for the tests that run a page's commands:
#   ```sh            commands, run as they stand
#   ```LANG FILE     the block is saved as FILE in the shell's current folder at that point
#   anything else    shown output or examples, left out
# Fences must start at the beginning of a line. An unclosed fence is an error.
/^```/ && !inside {
    inside = 1
    n = split(substr($0, 4), word, " ")
    if (n == 1 && word[1] == "sh") { mode = "run" }
    else if (n == 2) { mode = "file"; print "cat > \x27" word[2] "\x27 <<\x27CPCI_DOC_EOF\x27" }
    else { mode = "skip" }
    next
}
/^```$/ && inside {
    if (mode == "file") print "CPCI_DOC_EOF"
    inside = 0
    next
}
inside && mode != "skip" { print }
END { if (inside) { print "unclosed fence" > "/dev/stderr"; exit 1 } }
