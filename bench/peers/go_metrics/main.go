// The Go client on the operations of bench/metrics_bench.cc, with the same
// shapes: Counter.Inc and Histogram.Observe (the 11 default buckets, the
// same log-normal values) from 1 goroutine and from 16 on one child;
// WithLabelValues with 3 labels (one child for every goroutine, and 64 of
// its own each); a scrape (Gather and encode) of 10,000 counter children
// and of 1,000 histogram children in the text format, OpenMetrics and
// protobuf; scrape time per child from 1e3 to 1e5 children; memory per
// counter child. Threaded figures are aggregate: wall time over all
// goroutines' operations. One line per case, "go_<case>  <ns> ns ...".
package main

import (
	"bytes"
	"fmt"
	"math"
	"math/rand"
	"os"
	"runtime"
	"strconv"
	"sync/atomic"
	"testing"

	"github.com/prometheus/client_golang/prometheus"
	"github.com/prometheus/common/expfmt"
)

const values = 4096

var observations = func() []float64 {
	rng := rand.New(rand.NewSource(7))
	v := make([]float64, values)
	for i := range v {
		v[i] = math.Exp(-2.5 + 1.5*rng.NormFloat64())
	}
	return v
}()

var labels3 = []string{"method", "path", "code"}

func parallel(threads int, body func(pb *testing.PB, start int)) testing.BenchmarkResult {
	runtime.GOMAXPROCS(threads)
	var next uint64
	return testing.Benchmark(func(b *testing.B) {
		b.SetParallelism(1)
		b.RunParallel(func(pb *testing.PB) {
			body(pb, int(atomic.AddUint64(&next, 1)-1))
		})
	})
}

func report(name string, r testing.BenchmarkResult) {
	fmt.Printf("go_%-40s %10.2f ns (aggregate), %d operations\n", name, float64(r.T.Nanoseconds())/float64(r.N), r.N)
}

func updates() {
	for _, threads := range []int{1, 16} {
		c := prometheus.NewCounterVec(prometheus.CounterOpts{Name: "bench_requests_total", Help: "h"}, labels3).
			WithLabelValues("get", "/api/v1/users", "200")
		report(fmt.Sprintf("counter_inc/threads:%d", threads), parallel(threads, func(pb *testing.PB, _ int) {
			for pb.Next() {
				c.Inc()
			}
		}))
		h := prometheus.NewHistogramVec(prometheus.HistogramOpts{Name: "bench_latency_seconds", Help: "h",
			Buckets: prometheus.DefBuckets}, labels3).WithLabelValues("get", "/api/v1/users", "200")
		report(fmt.Sprintf("observe_classic/threads:%d", threads), parallel(threads, func(pb *testing.PB, t int) {
			i := t * 97
			for pb.Next() {
				h.Observe(observations[i&(values-1)])
				i++
			}
		}))
	}
}

func lookups() {
	vec := prometheus.NewCounterVec(prometheus.CounterOpts{Name: "bench_lookups_total", Help: "h"}, labels3)
	paths := make([]string, 64*16)
	for i := range paths {
		paths[i] = "/api/v1/items/" + strconv.Itoa(i)
		vec.WithLabelValues("get", paths[i], "200")
	}
	for _, threads := range []int{1, 16} {
		report(fmt.Sprintf("lookup_same/threads:%d", threads), parallel(threads, func(pb *testing.PB, _ int) {
			for pb.Next() {
				vec.WithLabelValues("get", "/api/v1/users", "200")
			}
		}))
		report(fmt.Sprintf("lookup_distinct/threads:%d", threads), parallel(threads, func(pb *testing.PB, t int) {
			base, i := (t%16)*64, 0
			for pb.Next() {
				vec.WithLabelValues("get", paths[base+(i&63)], "200")
				i++
			}
		}))
	}
}

func scrape(reg *prometheus.Registry, format expfmt.Format, buf *bytes.Buffer) {
	buf.Reset()
	mfs, err := reg.Gather()
	if err != nil {
		panic(err)
	}
	enc := expfmt.NewEncoder(buf, format)
	for _, mf := range mfs {
		if err := enc.Encode(mf); err != nil {
			panic(err)
		}
	}
	if closer, ok := enc.(expfmt.Closer); ok {
		closer.Close()
	}
}

func counters(n int) *prometheus.Registry {
	reg := prometheus.NewRegistry()
	vec := prometheus.NewCounterVec(prometheus.CounterOpts{Name: "bench_scrape_total", Help: "Benchmark family."}, labels3)
	reg.MustRegister(vec)
	for i := 0; i < n; i++ {
		vec.WithLabelValues("get", "/api/v1/items/"+strconv.Itoa(1000000+i), "200").Add(float64(i * 7))
	}
	return reg
}

var formats = []struct {
	name   string
	format expfmt.Format
}{{"text", expfmt.FmtText}, {"openmetrics", expfmt.FmtOpenMetrics}, {"protobuf", expfmt.FmtProtoDelim}}

func scrapes() {
	runtime.GOMAXPROCS(1)
	var buf bytes.Buffer
	reg := counters(10000)
	for _, f := range formats {
		r := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				scrape(reg, f.format, &buf)
			}
		})
		fmt.Printf("go_scrape_10000_counters/%-22s %10.0f us per scrape, %.1f ns per child\n", f.name,
			float64(r.NsPerOp())/1e3, float64(r.NsPerOp())/10000)
	}
	hreg := prometheus.NewRegistry()
	hvec := prometheus.NewHistogramVec(prometheus.HistogramOpts{Name: "bench_scrape_seconds", Help: "Benchmark family.",
		Buckets: prometheus.DefBuckets}, labels3)
	hreg.MustRegister(hvec)
	for i := 0; i < 1000; i++ {
		h := hvec.WithLabelValues("get", "/api/v1/items/"+strconv.Itoa(1000000+i), "200")
		for k := 0; k < 20; k++ {
			h.Observe(observations[(i*20+k)&(values-1)])
		}
	}
	for _, f := range formats {
		r := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				scrape(hreg, f.format, &buf)
			}
		})
		fmt.Printf("go_scrape_1000_histograms/%-21s %10.0f us per scrape, %.1f ns per child\n", f.name,
			float64(r.NsPerOp())/1e3, float64(r.NsPerOp())/1000)
	}
	for _, n := range []int{1000, 10000, 100000} {
		reg := counters(n)
		r := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				scrape(reg, expfmt.FmtText, &buf)
			}
		})
		fmt.Printf("go_scrape_scale/%-31d %10.1f ns per child (text)\n", n, float64(r.NsPerOp())/float64(n))
	}
}

func memory() {
	var before, after runtime.MemStats
	paths := make([]string, 100000)
	for i := range paths {
		paths[i] = "/api/v1/items/" + strconv.Itoa(1000000+i)
	}
	vec := prometheus.NewCounterVec(prometheus.CounterOpts{Name: "bench_memory_total", Help: "h"}, labels3)
	runtime.GC()
	runtime.ReadMemStats(&before)
	for _, p := range paths {
		vec.WithLabelValues("get", p, "200")
	}
	runtime.GC()
	runtime.ReadMemStats(&after)
	fmt.Printf("go_memory_per_counter_child %32.1f bytes (100000 children, 3 labels, heap in use)\n",
		float64(after.HeapInuse-before.HeapInuse)/100000)
	runtime.KeepAlive(vec)
}

func main() {
	updates()
	lookups()
	scrapes()
	memory()
	os.Exit(0)
}
