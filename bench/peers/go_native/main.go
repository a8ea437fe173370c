// The Go client's native histogram Observe, beside bench/native_bench.cc:
// the same values (log-uniform over 100 us .. 10 s), the same bucket factor
// (1.1, schema 3), no classic buckets, from 1 goroutine and from 16 on one
// histogram. Prints one line per case: ns per observation, for 16 the
// aggregate (wall time over all goroutines' observations).
package main

import (
	"fmt"
	"math"
	"math/rand"
	"os"
	"runtime"
	"sync/atomic"
	"testing"

	"github.com/prometheus/client_golang/prometheus"
)

const values = 4096

func main() {
	rng := rand.New(rand.NewSource(42))
	v := make([]float64, values)
	lo, hi := math.Log(1e-4), math.Log(10)
	for i := range v {
		v[i] = math.Exp(lo + rng.Float64()*(hi-lo))
	}
	newHistogram := func() prometheus.Histogram {
		return prometheus.NewHistogram(prometheus.HistogramOpts{
			Name:                        "go_native",
			Help:                        "native observations",
			NativeHistogramBucketFactor: 1.1,
		})
	}
	for _, threads := range []int{1, 16} {
		runtime.GOMAXPROCS(threads)
		h := newHistogram()
		var start uint64
		r := testing.Benchmark(func(b *testing.B) {
			b.SetParallelism(1)
			b.RunParallel(func(pb *testing.PB) {
				i := int(atomic.AddUint64(&start, 257))
				for pb.Next() {
					h.Observe(v[i&(values-1)])
					i++
				}
			})
		})
		fmt.Printf("go_native_observe/threads:%d  %.2f ns per observation (aggregate), %d observations\n",
			threads, float64(r.T.Nanoseconds())/float64(r.N), r.N)
	}
	os.Exit(0)
}
