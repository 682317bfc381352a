<?php
namespace App;

final class CheckoutController
{
    public function __construct(
        private OrderRepository $orders,
        private PaymentGateway $payments,
    ) {
    }

    public function submit(array $form): string
    {
        $order = Order::fromCart($form['cart_id'] ?? 0);
        $order->total = $this->orders->priceOf($order);

        // Reserve stock first so that a declined payment can release it.
        $this->orders->reserve($order);

        $receipt = $this->payments->charge($order, $order->total);
        $order->markPaid($receipt);

        $this->orders->save($order);

        return json_encode(['order' => $order->id, 'status' => 'paid']);
    }
}
