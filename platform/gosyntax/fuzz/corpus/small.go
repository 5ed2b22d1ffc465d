package p

import "os"

func F(x int) (int, error) { go func() { <-ch }(); return x, nil }
