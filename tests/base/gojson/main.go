// Writes table.txt: how Go's encoding/json writes a fixed set of floats and
// strings. Run once with "go run main.go > table.txt"; the table is kept as
// data and the C++ codec is compared with it.
//
// Each line is "f <hex of the float64 bits> <JSON>" or
// "s <hex of the string's bytes> <JSON>".
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"math/rand"
	"os"
)

func main() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	r := rand.New(rand.NewSource(20260101))

	floats := []float64{0, math.Copysign(0, -1), 1, -1, 0.1, 1e-6, 1e-7, 9.999999e-7, 1e20, 1e21, 1e22,
		999999999999999868928, 1.8e16, 1e16, 9007199254740993, 123456789012345678e3, 5e-324,
		math.MaxFloat64, math.SmallestNonzeroFloat64, 2.5e22, -2.5e22, 60, 12.5, 123456.789, 1.5e-10}
	// Uniform in the bit patterns: every magnitude.
	for len(floats) < 2000 {
		f := math.Float64frombits(r.Uint64())
		if !math.IsNaN(f) && !math.IsInf(f, 0) {
			floats = append(floats, f)
		}
	}
	// Uniform in the exponent from 1e-8 to 1e23: the edges of the
	// plain form and the large integers.
	for i := 0; i < 3000; i++ {
		f := math.Pow(10, -8+31*r.Float64())
		if r.Intn(2) == 0 {
			f = -f
		}
		floats = append(floats, f)
	}
	// Round numbers and their neighbours in 1e15 to 1e21.
	for i := 0; i < 1000; i++ {
		f := float64(r.Int63n(100000)+1) * math.Pow(10, float64(10+r.Intn(12)))
		floats = append(floats, f, math.Nextafter(f, 0), math.Nextafter(f, math.Inf(1)))
	}
	for _, f := range floats {
		b, err := json.Marshal(f)
		if err != nil {
			panic(err)
		}
		fmt.Fprintf(out, "f %016x %s\n", math.Float64bits(f), b)
	}

	strs := []string{"", "plain", "<a href=\"x\">&</a>", "tab\tnl\ncr\rbs\\", "\x01\x1f\b\f\x7f",
		"line\u2028para\u2029", "Русский 中文 😀", "bad\xff\xc3(", "\xed\xa0\x80", "nul\x00", "\xc0\x80",
		"\xf4\x90\x80\x80", "\xf0\x9f\x98", "\u0085\u00a0\ufeff", "'quote' /slash/"}
	pieces := []string{"a", "é", "中", "😀", "<", ">", "&", "\"", "\\", "/", "\n", "\x00", "\x1f", "\x7f",
		"\u2028", "\u2029", "\ufffd", "\xff", "\xc3", "\xe2\x80", "\xed\xbf\xbf", "\xf8\x88\x80\x80\x80", " "}
	for i := 0; i < 2000; i++ {
		n := r.Intn(8)
		s := ""
		for k := 0; k < n; k++ {
			if r.Intn(4) == 0 {
				s += string([]byte{byte(r.Intn(256))})
			} else {
				s += pieces[r.Intn(len(pieces))]
			}
		}
		strs = append(strs, s)
	}
	for _, s := range strs {
		b, err := json.Marshal(s)
		if err != nil {
			panic(err)
		}
		fmt.Fprintf(out, "s %s %s\n", hex.EncodeToString([]byte(s)), b)
	}
}
