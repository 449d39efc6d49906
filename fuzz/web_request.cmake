tavik_fuzzer(web_request DEPS tavik_road)
