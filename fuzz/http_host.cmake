tavik_fuzzer(http_host DEPS tavik_httpserver)
