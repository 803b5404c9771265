# Tidies the roff that scdoc writes so that `mandoc -T lint` finds nothing:
# scdoc puts a paragraph macro after every heading and at the end of every
# block, before the next heading or the end of an indented block, where no
# paragraph follows. A paragraph macro is kept only where text follows it,
# and one pending at the end of an indented block moves after its end.
/^\.P$/ { pending = 1; next }
/^\.RE$/ { print; next }
/^\.(SH|SS|TH)( |$)/ { pending = 0; print; heading = 1; next }
{
  if (pending && !heading) print ".P"
  pending = 0
  heading = 0
  print
}
