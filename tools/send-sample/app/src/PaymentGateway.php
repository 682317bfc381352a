<?php
namespace App;

final class PaymentGateway
{
    public function __construct(private HttpClient $http)
    {
    }

    public function charge(Order $order, int $cents): Receipt
    {
        $response = $this->http->post('https://payments.example.com/v1/charges', [
            'amount' => $cents,
            'currency' => 'EUR',
            'reference' => $order->id,
        ]);

        if ($response->status !== 201) {
            throw new PaymentDeclined($order->id, $response->status);
        }

        return Receipt::fromResponse($response);
    }
}
