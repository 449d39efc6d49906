tavik_fuzzer(url DEPS tavik_stdlib tavik_httpclient)
