tavik_fuzzer(kovra_backup DEPS kovra_kovra kovra_storage)
