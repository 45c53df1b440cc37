# Turns the Markdown of our manuals into a roff man page:
#   awk -v name=zkthost -v section=1 -v date=DATE -v version=VERSION -f markdown_to_man.awk FILE.md
# It knows what the manuals use: the title (# NAME) and its first paragraph, one line that
# starts with the name (the NAME line, which whatis and apropos show), the paragraphs after it
# up to the first heading (DESCRIPTION), headings (## and ###), paragraphs, lists (- item, with
# indented continuation lines), code blocks indented by four spaces, tables (| a | b |) and
# the inline `code`, **bold** and *emphasis*. Anything else is taken as paragraph text.

# Characters roff would take as its own: a backslash, and a dot or quote starting a line.
function escape(text) {
  gsub(/\\/, "\\e", text)
  gsub(/-/, "\\-", text)
  return text
}

function line_start(text) {
  if (text ~ /^[.']/) return "\\&" text
  return text
}

# Inline markup: `code` bold, **bold** bold, *emphasis* italic; the text between is escaped.
function inline(text,    out, mark, close_at, word) {
  out = ""
  while (match(text, /`|\*\*|\*/)) {
    mark = substr(text, RSTART, RLENGTH)
    out = out escape(substr(text, 1, RSTART - 1))
    text = substr(text, RSTART + RLENGTH)
    close_at = index(text, mark)
    if (close_at == 0) {
      out = out escape(mark)
      continue
    }
    word = escape(substr(text, 1, close_at - 1))
    out = out (mark == "*" ? "\\fI" : "\\fB") word "\\fR"
    text = substr(text, close_at + length(mark))
  }
  return out escape(text)
}

function flush_paragraph() {
  if (paragraph == "") return
  if (in_name) {
    # The first paragraph under the title is the NAME section: "name \- what it does", read by
    # whatis as one line.
    if (paragraph_lines > 1) {
      print "markdown_to_man.awk: the paragraph under the title is the one-line summary; it has " paragraph_lines " lines" > "/dev/stderr"
      failed = 1
      exit 2
    }
    sub(/^[^ ]+ /, "", paragraph)
    print ".SH NAME"
    print line_start(escape(name) " \\- " inline(paragraph))
    in_name = 0
    before_heading = 1
  } else {
    start_description()
    if (!in_item) print ".PP"
    print line_start(inline(paragraph))
  }
  paragraph = ""
  paragraph_lines = 0
}

# Text between the NAME line and the first heading is the page's DESCRIPTION, not more of NAME.
function start_description() {
  if (!before_heading) return
  print ".SH DESCRIPTION"
  before_heading = 0
}

function end_blocks() {
  flush_paragraph()
  if (in_code) {
    print ".fi"
    print ".RE"
    in_code = 0
  }
  in_item = 0
  in_table = 0
}

BEGIN {
  if (name == "" || section == "") {
    print "markdown_to_man.awk: give -v name=NAME -v section=N" > "/dev/stderr"
    exit 2
  }
  paragraph = ""
  printf ".TH %s %s \"%s\" \"%s\"\n", toupper(name), section, date, version
}

# A code block: four spaces in, outside a list item's continuation.
/^    / && !in_item {
  if (!in_code) {
    flush_paragraph()
    start_description()
    in_table = 0
    print ".RS 4"
    print ".nf"
    in_code = 1
  }
  for (; pending_blank > 0; pending_blank--) print ".sp"
  print line_start(escape(substr($0, 5)))
  next
}

# A blank line inside a code block belongs to it when more of the block follows.
in_code && /^$/ { pending_blank++; next }
in_code {
  print ".fi"
  print ".RE"
  in_code = 0
  pending_blank = 0
}

/^# / {
  end_blocks()
  in_name = 1
  next
}

/^##+ / {
  end_blocks()
  before_heading = 0
  heading = $0
  level = index(heading, " ") - 1
  sub(/^#+ /, "", heading)
  if (level == 2) heading = toupper(heading)
  print (level == 2 ? ".SH " : ".SS ") "\"" inline(heading) "\""
  next
}

/^\|/ {
  flush_paragraph()
  in_item = 0
  row = $0
  # The rule below the header row, and the header row itself, are not printed.
  if (row ~ /^\|[-: |]+\|$/) next
  if (!in_table) {
    in_table = 1
    next
  }
  sub(/^\| */, "", row)
  sub(/ *\|$/, "", row)
  cells = split(row, cell, / *\| */)
  print ".TP"
  print line_start(inline(cell[1]))
  text = cell[2]
  for (c = 3; c <= cells; c++) text = text "; " cell[c]
  print line_start(inline(text))
  next
}

/^- / {
  flush_paragraph()
  start_description()
  in_table = 0
  in_item = 1
  print ".IP \\(bu 2"
  paragraph = substr($0, 3)
  paragraph_lines = 1
  next
}

/^$/ {
  end_blocks()
  next
}

{
  text = $0
  sub(/^ +/, "", text)
  paragraph = (paragraph == "" ? text : paragraph " " text)
  paragraph_lines++
}

END {
  if (!failed) end_blocks()
}
