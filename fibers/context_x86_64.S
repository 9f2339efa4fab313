// Fiber switch for x86-64 System V. Saves only what a called function must
// preserve (rbx, rbp, r12-r15, rsp, return address); no FP/SIMD state.

    .text

// void fiber_swap(fiber_state* from /*rdi*/, const fiber_state* to /*rsi*/)
    .globl fiber_swap
    .type fiber_swap, @function
    .p2align 4
fiber_swap:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 16(%rdi)
    movq %r13, 24(%rdi)
    movq %r14, 32(%rdi)
    movq %r15, 40(%rdi)
    movq (%rsp), %rax
    movq %rax, 72(%rdi)      // resume at our return address ...
    leaq 8(%rsp), %rax
    movq %rax, 64(%rdi)      // ... with the stack as after the return

    movq 0(%rsi), %rbx
    movq 8(%rsi), %rbp
    movq 16(%rsi), %r12
    movq 24(%rsi), %r13
    movq 32(%rsi), %r14
    movq 40(%rsi), %r15
    movq 64(%rsi), %rsp
    movq 72(%rsi), %rax
    movq 48(%rsi), %rdi
    movq 56(%rsi), %rsi
    jmpq *%rax
    .cfi_endproc
    .size fiber_swap, .-fiber_swap

// void fiber_swap_returning(fiber_state* from, const fiber_state* to)
// As fiber_swap, but enters `to` by a return to the address below its stack pointer (the
// resume address, which the call that saved `to` left there; fiber_set_target puts the
// trampoline there). The processor's return predictions stay paired with the calls: a fiber
// resumed where the one leaving had called the switch returns up its own chain as foreseen.
// Where a switch is followed by no returns at all, fiber_swap predicts better.
    .globl fiber_swap_returning
    .type fiber_swap_returning, @function
    .p2align 4
fiber_swap_returning:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 16(%rdi)
    movq %r13, 24(%rdi)
    movq %r14, 32(%rdi)
    movq %r15, 40(%rdi)
    movq (%rsp), %rax
    movq %rax, 72(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 64(%rdi)

    movq 0(%rsi), %rbx
    movq 8(%rsi), %rbp
    movq 16(%rsi), %r12
    movq 24(%rsi), %r13
    movq 32(%rsi), %r14
    movq 40(%rsi), %r15
    movq 64(%rsi), %rsp
    movq 48(%rsi), %rdi
    subq $8, %rsp
    movq 56(%rsi), %rsi
    ret
    .cfi_endproc
    .size fiber_swap_returning, .-fiber_swap_returning

// Entered with rdi = target, rsi = arg and rsp at the prepared entry slot.
// The return slot above it is zero and rip is marked undefined here, so any
// unwinder (exceptions, back-traces, debuggers) stops at this frame.
    .globl fiber_trampoline
    .type fiber_trampoline, @function
    .p2align 4
fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq %rdi, %rax
    movq %rsi, %rdi
    jmpq *%rax
    .cfi_endproc
    .size fiber_trampoline, .-fiber_trampoline

    .section .note.GNU-stack,"",@progbits
