tavik_fuzzer(kovra_btree_node DEPS kovra_btree)
