package p

import "strings"

var n int

func F(s string) string { n++; f := func() {}; f(); go g(); return strings.ToUpper(s) }

func g() {}
